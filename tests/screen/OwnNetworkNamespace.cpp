#include "tests/screen/OwnNetworkNamespace.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace korventa::test {

namespace {

int threadCount() {
  return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Runs `ip <arguments>`; empty on success, else what went wrong.
QString runIp(const QStringList& arguments) {
  QProcess ip;
  ip.setProcessChannelMode(QProcess::MergedChannels);
  ip.start(QStringLiteral("ip"), arguments);
  if (!ip.waitForStarted(5000)) return QStringLiteral("`ip` could not be started (iproute2 missing?)");
  if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
    return QStringLiteral("ip %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                           QString::fromLocal8Bit(ip.readAll()).trimmed());
  }
  return {};
}

QString setUp() {
  // The namespace is a property of each thread; only threads made after the move are inside it.
  if (const int threads = threadCount(); threads != 1) {
    return QStringLiteral("the process has %1 threads before entering its network namespace").arg(threads);
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    return QStringLiteral("unshare(CLONE_NEWNET): %1 (needs root)").arg(QString::fromLocal8Bit(std::strerror(errno)));
  }
  const QString peer = QStringLiteral("korventa1");
  const QList<QStringList> steps{
      {"link", "set", "lo", "up"},
      {"link", "add", "name", OwnNetworkNamespace::kInterface, "type", "veth", "peer", "name", peer},
      {"addr", "add", OwnNetworkNamespace::kAddress + QStringLiteral("/24"), "dev", OwnNetworkNamespace::kInterface},
      {"link", "set", peer, "up"},
      {"link", "set", OwnNetworkNamespace::kInterface, "up"},
      // Firefox gathers no candidate at all on a machine without a default route (measured: ICE failed).
      {"route", "add", "default", "via", "10.77.0.2", "dev", OwnNetworkNamespace::kInterface},
  };
  for (const QStringList& step : steps) {
    if (QString error = runIp(step); !error.isEmpty()) return error;
  }
  return {};
}

}  // namespace

QString OwnNetworkNamespace::enter() {
  static const QString result = setUp();
  return result;
}

}  // namespace korventa::test
