#pragma once
// How long the receiver is asked to hold pictures before it shows them. A lost packet is repaired by
// retransmission one round trip later, and every picture after it waits for that one (each refers to
// the one before); a receiver that shows pictures as soon as it can then stands still for the repair
// and counts a freeze. While the supporter asks for repairs, the receiver is asked to hold pictures
// for about a round trip, so that a repaired picture is still in time and the picture moves on evenly,
// a little later. The round trip is the shortest of the last seconds': a queue that builds for a moment
// would otherwise hold every picture longer long after it drained (receivers forgive a repair that is a
// little late; they count a freeze only well beyond a picture's interval). On a clean path, and while the screen stands still (the next change must show at
// once), the wish falls back to a delay no receiver goes below, so it keeps its own timing. Plain C++.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace korventa {

// The receiver's playout delay: the least and the most time from a picture's arrival to its showing.
struct PlayoutDelay {
  int minMs = 0;
  int maxMs = 0;

  friend bool operator==(const PlayoutDelay&, const PlayoutDelay&) = default;
};

class PlayoutDelayPolicy {
 public:
  struct Settings {
    std::int64_t repairHoldMs = 10'000;  // a repair asked for within this long: the path loses packets
    std::int64_t roundTripWindowMs = 10'000;  // the shortest round trip of this long is waited for
    int longestMinMs = 200;              // a longer round trip is not waited for whole
    int restingMinMs = 10;               // below what any receiver waits anyway (0 would mean "at once")
    int maxMs = 10'000;                  // receivers' own default upper bound
  };

  PlayoutDelayPolicy() : PlayoutDelayPolicy(Settings{}) {}
  explicit PlayoutDelayPolicy(Settings settings) : settings_(settings) {}

  // About once a second. `repairRequests`: the receiver's NACKs counted since the start;
  // `roundTripMs`: the latest round trip (0 when none is known); `still`: the screen stands still.
  // nullopt until a delay was first wanted: until then the receiver is told nothing.
  std::optional<PlayoutDelay> update(std::int64_t nowMs, std::uint64_t repairRequests, std::int64_t roundTripMs,
                                     bool still);
  std::optional<PlayoutDelay> current() const { return current_; }

 private:
  std::int64_t shortestRoundTripMs(std::int64_t nowMs, std::int64_t roundTripMs);

  Settings settings_;
  std::deque<std::pair<std::int64_t, std::int64_t>> roundTrips_;  // (when, ms), the window's
  std::uint64_t repairRequests_ = 0;
  std::optional<std::int64_t> lastRepairMs_;
  std::optional<PlayoutDelay> current_;
};

}  // namespace korventa
