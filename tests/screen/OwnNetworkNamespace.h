#pragma once
// A network namespace of the test process's own, with loopback and one ordinary interface (10.77.0.1/24,
// one end of a veth pair, a default route through it), so that browsers gather a host candidate that is
// not a loopback one and hide it behind an mDNS name as they do on a real machine. Needs root (CI has it)
// and iproute2's `ip`.
//
// The namespace lives as long as the process and its children: the kernel removes it with the veth
// pair when they end, whether the test passed, failed or crashed. Child processes started afterwards
// (browsers, node) are inside it.

#include <QString>

namespace korventa::test {

class OwnNetworkNamespace {
 public:
  static inline const QString kAddress = QStringLiteral("10.77.0.1");
  static inline const QString kInterface = QStringLiteral("korventa0");

  // Moves the process into its namespace the first time; later calls give the first call's result.
  // Empty on success, else why it failed. Must come before the process starts any thread: a thread
  // that exists already would stay in the machine's namespace.
  static QString enter();
};

}  // namespace korventa::test
