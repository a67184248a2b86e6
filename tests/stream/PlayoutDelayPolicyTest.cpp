// How long the receiver is asked to hold pictures: about the shortest recent round trip while repairs
// are asked for, back to a resting delay on a clean path or a still screen, and nothing at all until then.
#include "stream/PlayoutDelayPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korventa {
namespace {

constexpr int kMax = 10'000;

TEST(PlayoutDelayPolicy, FollowsRepairsRoundTripAndStillness) {
  struct Step {
    const char* what;
    std::int64_t atMs;
    std::uint64_t repairRequests;
    std::int64_t roundTripMs;
    bool still;
    std::optional<PlayoutDelay> expected;
  };
  const std::vector<Step> steps = {
      {"a clean path: nothing is said", 0, 0, 100, false, std::nullopt},
      {"still clean a minute later", 60'000, 0, 140, false, std::nullopt},
      {"the first repair: the round trip in tens, rounded up", 61'000, 2, 132, false, PlayoutDelay{140, kMax}},
      {"a queue for a moment: the shortest of the last 10 s", 62'000, 2, 190, false, PlayoutDelay{140, kMax}},
      {"a shorter one counts at once", 63'000, 5, 102, false, PlayoutDelay{110, kMax}},
      {"repairs go on, no new round trip", 64'000, 9, 0, false, PlayoutDelay{110, kMax}},
      {"the screen stands still: the next change shows at once", 66'000, 9, 0, true, PlayoutDelay{10, kMax}},
      {"moving again, the last repair 3 s ago", 67'000, 9, 0, false, PlayoutDelay{110, kMax}},
      {"the short one has left the window", 73'000, 10, 170, false, PlayoutDelay{170, kMax}},
      {"a longer one does not count while a shorter is in the window", 74'000, 11, 450, false, PlayoutDelay{170, kMax}},
      {"only a long one left: not waited for whole", 84'000, 12, 450, false, PlayoutDelay{200, kMax}},
      {"10 s without a repair: resting", 94'000, 12, 100, false, PlayoutDelay{10, kMax}},
      {"a very short round trip still rests above zero", 95'000, 13, 3, false, PlayoutDelay{10, kMax}},
      {"no round trip for the whole window: resting", 106'000, 14, 0, false, PlayoutDelay{10, kMax}},
  };
  PlayoutDelayPolicy policy;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(policy.update(step.atMs, step.repairRequests, step.roundTripMs, step.still), step.expected);
    EXPECT_EQ(policy.current(), step.expected);
  }
}

}  // namespace
}  // namespace korventa
