#include "server/DescriptorBudget.h"

#include <algorithm>

#include <sys/resource.h>

namespace korventa::server {
namespace {

// Lowers `value` to `cap`; true when it was above.
bool lowerTo(int& value, int cap) {
  if (value <= cap) return false;
  value = cap;
  return true;
}

}  // namespace

DescriptorLimit raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  DescriptorLimit result{static_cast<qint64>(limit.rlim_cur), 0};
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) result = {static_cast<qint64>(limit.rlim_max), static_cast<qint64>(before)};
  }
  return result;
}

bool fitLimitsToDescriptors(qint64 allowed, FrontDoorLimits& door, SignallingLimits& signalling) {
  const qint64 usable = std::max<qint64>(allowed - kReservedDescriptors, 2);
  bool lowered = false;
  if (static_cast<qint64>(door.maxConnections) + door.maxHandshakes > usable) {
    // What the open connections leave for connections still in their handshake, but at least an eighth.
    const qint64 leastHandshakes = std::min<qint64>(std::max<qint64>(usable / 8, 1), door.maxHandshakes);
    const int handshakes =
        static_cast<int>(std::clamp<qint64>(usable - door.maxConnections, leastHandshakes, door.maxHandshakes));
    lowered |= lowerTo(door.maxHandshakes, handshakes);
    lowered |= lowerTo(door.maxConnections, static_cast<int>(usable - door.maxHandshakes));
  }
  lowered |= lowerTo(door.maxHandshakesPerAddress, door.maxHandshakes);
  lowered |= lowerTo(door.maxPerAddress, door.maxConnections);
  lowered |= lowerTo(door.maxWaitingHeads, door.maxConnections);
  lowered |= lowerTo(door.maxWaitingHeadsPerAddress, door.maxWaitingHeads);
  lowered |= lowerTo(signalling.maxAgents, door.maxConnections);
  lowered |= lowerTo(signalling.maxAgentsPerAddress, signalling.maxAgents);
  lowered |= lowerTo(signalling.maxSupporters, door.maxConnections);
  lowered |= lowerTo(signalling.maxSupportersPerAddress, signalling.maxSupporters);
  return lowered;
}

}  // namespace korventa::server
