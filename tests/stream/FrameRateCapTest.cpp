// How many images a cap lets through from a steady capture, and the edges of its tolerance.
#include "stream/FrameRateCap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korventa {
namespace {

// Images at `captureFps` for ten seconds, each off its slot by up to ±2 ms in a fixed pattern.
int passedInTenSeconds(FrameRateCap& cap, int captureFps) {
  const std::int64_t period = 1'000'000'000 / captureFps;
  const std::int64_t jitter[] = {0, 2'000'000, -1'500'000, 700'000, -2'000'000};
  int passed = 0;
  for (int i = 0; i < captureFps * 10; ++i) passed += cap.pass(i * period + jitter[i % 5]) ? 1 : 0;
  return passed;
}

TEST(FrameRateCap, PassesItsOwnRateFromASteadyCapture) {
  struct Row {
    int capFps;  // 0: no cap
    int captureFps;
    int expected;  // in ten seconds, give or take one image
  };
  const std::vector<Row> rows = {
      {0, 30, 300}, {30, 30, 300}, {24, 30, 240}, {20, 30, 200}, {17, 30, 170},
      {15, 30, 150}, {10, 30, 100}, {5, 30, 50}, {24, 10, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.capFps << " fps cap, " << row.captureFps << " fps capture");
    FrameRateCap cap;
    cap.setMinIntervalNs(row.capFps > 0 ? 1'000'000'000 / row.capFps : 0);
    EXPECT_NEAR(passedInTenSeconds(cap, row.captureFps), row.expected, 1);
  }
}

TEST(FrameRateCap, AfterAPauseAtMostTwoImagesComeAtOnce) {
  FrameRateCap cap;
  cap.setMinIntervalNs(100'000'000);  // 10 fps
  EXPECT_TRUE(cap.pass(0));
  // Five seconds still, then a burst of images 1 ms apart: the credit saved is two images, no more.
  int passed = 0;
  for (int i = 0; i < 20; ++i) passed += cap.pass(5'000'000'000 + i * 1'000'000) ? 1 : 0;
  EXPECT_EQ(passed, 2);
  // An image 4 ms early for its slot still passes, one 6 ms early does not.
  FrameRateCap early;
  early.setMinIntervalNs(100'000'000);
  ASSERT_TRUE(early.pass(0));
  ASSERT_TRUE(early.pass(1));  // the saved second image
  EXPECT_TRUE(early.pass(96'000'000 + 1));
  FrameRateCap tooEarly;
  tooEarly.setMinIntervalNs(100'000'000);
  ASSERT_TRUE(tooEarly.pass(0));
  ASSERT_TRUE(tooEarly.pass(1));
  EXPECT_FALSE(tooEarly.pass(94'000'000 + 1));
}

}  // namespace
}  // namespace korventa
