#pragma once
// The file descriptors the process may hold, and connection limits that fit into them. Every open
// connection and every unfinished TLS handshake holds one; a few more are kept for the listener, the
// device store, certificates and the event loop.

#include "server/SignallingServer.h"
#include "server/TlsFrontDoor.h"

namespace korventa::server {

inline constexpr qint64 kReservedDescriptors = 32;

struct DescriptorLimit {
  qint64 allowed = 0;     // the soft limit in force
  qint64 raisedFrom = 0;  // the soft limit before it was raised; 0 when it was not
};

// Raises the soft RLIMIT_NOFILE to the hard limit where the system lets it, and returns the limit in force.
DescriptorLimit raiseDescriptorLimit();

// Lowers the connection limits so that open connections and unfinished handshakes together leave
// kReservedDescriptors of `allowed` free. True when anything was lowered.
bool fitLimitsToDescriptors(qint64 allowed, FrontDoorLimits& door, SignallingLimits& signalling);

}  // namespace korventa::server
