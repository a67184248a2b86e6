/*
 * Picks a playout delay from two memories: when the repair count last grew, and the round trips of
 * a sliding window. Both are brought up to date before the choice, even while the screen is still.
 */
#include "stream/PlayoutDelayPolicy.h"

#include <algorithm>

namespace korventa {

std::optional<PlayoutDelay> PlayoutDelayPolicy::update(std::int64_t nowMs, std::uint64_t repairRequests,
                                                       std::int64_t roundTripMs, bool still) {
  if (repairRequests > repairRequests_) lastRepairMs_ = nowMs;
  repairRequests_ = repairRequests;
  const std::int64_t shortest = shortestRoundTripMs(nowMs, roundTripMs);
  const bool repairing = lastRepairMs_ && nowMs - *lastRepairMs_ < settings_.repairHoldMs;
  if (repairing && !still && shortest > 0) {
    // The extension carries tens of milliseconds; rounded up, so a repair one round trip late fits.
    const auto tens = int((std::min<std::int64_t>(shortest, settings_.longestMinMs) + 9) / 10);
    // A shortest trip of 43 ms gives (43 + 9) / 10 = 5 tens, so 50 ms.
    current_ = PlayoutDelay{std::max(tens * 10, settings_.restingMinMs), settings_.maxMs};
  } else if (current_) {
    // Once set, the delay returns to the resting minimum, not to nullopt.
    current_ = PlayoutDelay{settings_.restingMinMs, settings_.maxMs};
  }
  return current_;
}

std::int64_t PlayoutDelayPolicy::shortestRoundTripMs(std::int64_t nowMs, std::int64_t roundTripMs) {
  if (roundTripMs > 0) roundTrips_.emplace_back(nowMs, roundTripMs);
  while (!roundTrips_.empty() && nowMs - roundTrips_.front().first >= settings_.roundTripWindowMs) {
    roundTrips_.pop_front();
  }
  std::int64_t shortest = 0;
  // 0 marks "none yet"; only positive trips are stored.
  for (const auto& [at, ms] : roundTrips_) shortest = shortest == 0 ? ms : std::min(shortest, ms);
  return shortest;
}

}  // namespace korventa
