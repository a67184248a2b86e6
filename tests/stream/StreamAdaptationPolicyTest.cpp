// What the encoder is asked for at a given estimate, and how the size follows long spans of it.
#include "stream/StreamAdaptationPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korventa {
namespace {

TEST(StreamAdaptationPolicy, EstimateGivesBitrateFrameRateAndSize) {
  struct Row {
    std::int64_t estimateBps;
    // The fields run in the order bitrate in bit/s, frames per second, size in per cent of full
    // width and height.
    StreamSettings expected;
  };
  // 1920x1080 needs 51.84 kbit a frame at full size; 10 % of the estimate is left for repair.
  const std::vector<Row> rows = {
      {20'000'000, {8'000'000, 30, 100}},
      {3'000'000, {2'700'000, 30, 100}},
      {1'500'000, {1'350'000, 26, 100}},
      {1'200'000, {1'080'000, 20, 100}},
      {700'000, {630'000, 12, 100}},
      {300'000, {270'000, 5, 100}},
      {50'000, {100'000, 5, 100}},
  };
  // Frame rates are rounded down: 1,350 / 51.84 = 26.04 gives 26. Both ends are bounded: 18 Mbit/s
  // is held to 8, while 45 kbit/s is raised to 100, whose 1.9 frames are raised to 5.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.estimateBps);
    // A policy carries its size over from earlier updates, so each row needs a new one; a single
    // update at time 0 leaves the size at 100.
    StreamAdaptationPolicy policy;
    EXPECT_EQ(policy.update(row.estimateBps, 0), row.expected);
  }
}

TEST(StreamAdaptationPolicy, MeasuredPictureCostRaisesTheFrameRateOnlyForCheapContent) {
  struct Row {
    const char* name;
    std::int64_t estimateBps;
    std::optional<double> pictureBits;
    int expectedFramesPerSecond;
  };
  // At 1 Mbit/s 900 kbit/s go to the video: 17 frames of the nominal 51.84 kbit.
  const std::vector<Row> rows = {
      {"not measured yet: the nominal cost", 1'000'000, std::nullopt, 17},
      {"pictures cost 33 kbit: 900 / (33 x 1.25) frames", 1'000'000, 33'000, 21},
      {"pictures cost 20 kbit: the most frames", 1'000'000, 20'000, 30},
      {"pictures dearer than nominal: still the nominal rate", 1'000'000, 90'000, 17},
      {"a nonsense measurement is ignored", 1'000'000, 0.0, 17},
      {"cheap pictures on a very slow link: 270 / 12.5 frames", 300'000, 10'000, 21},
  };
  // The measured cost gets a quarter on top before dividing: 20 kbit counts as 25, and 900 / 25 =
  // 36 frames is capped at 30.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamAdaptationPolicy policy;
    EXPECT_EQ(policy.update(row.estimateBps, 0, row.pictureBits).framesPerSecond, row.expectedFramesPerSecond);
  }
}

TEST(StreamAdaptationPolicy, SizeStepsOnlyAfterLongSpans) {
  struct Span {
    std::int64_t estimateBps;
    std::int64_t seconds;
  };
  struct Row {
    const char* name;
    std::vector<Span> spans;
    StreamSettings expected;
  };
  // A picture's nominal cost shrinks with its area: at 75 per cent it is 51.84 x 0.5625 = 29.16
  // kbit, so 225 kbit/s gives 7 frames; at 50 per cent it is 12.96 kbit, which gives 17.
  const std::vector<Row> rows = {
      {"19 s very low: full size, fewer frames", {{250'000, 19}}, {225'000, 5, 100}},
      {"21 s very low: three quarters, more frames", {{250'000, 21}}, {225'000, 7, 75}},
      {"41 s very low: half", {{250'000, 41}}, {225'000, 17, 50}},
      {"interrupted low spans do not add up", {{250'000, 15}, {1'000'000, 1}, {250'000, 15}}, {225'000, 5, 100}},
      {"between the thresholds the size holds", {{250'000, 21}, {500'000, 60}}, {450'000, 15, 75}},
      {"comfortable again for 11 s: full size", {{250'000, 21}, {1'000'000, 11}}, {900'000, 17, 100}},
      {"comfortable for 9 s: not yet", {{250'000, 21}, {1'000'000, 9}}, {900'000, 30, 75}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamAdaptationPolicy policy;
    // The clock runs on across the spans of a row, as the policy measures how long an estimate has
    // lasted.
    std::int64_t nowMs = 0;
    for (const Span& span : row.spans) {
      // Both ends are included, so 21 s means 22 updates with exactly 21 s between first and last.
      // The next span starts one second later.
      for (std::int64_t end = nowMs + span.seconds * 1000; nowMs <= end; nowMs += 1000) {
        policy.update(span.estimateBps, nowMs);
      }
    }
    EXPECT_EQ(policy.current(), row.expected);
  }
}

}  // namespace
}  // namespace korventa
