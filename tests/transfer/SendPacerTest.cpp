#include "transfer/SendPacer.h"

#include <gtest/gtest.h>

namespace korventa::transfer {
namespace {

TEST(SendPacer, KeepsToTheRateAfterABurst) {
  SendPacer pacer;
  constexpr qint64 chunk = 65520;
  EXPECT_TRUE(pacer.take(10 * chunk, 0, 0)) << "no limit";
  // 1 Mbit/s = 125 000 bytes a second, after a burst of 256 KiB.
  qint64 sent = 0;
  qint64 now = 0;
  while (pacer.take(chunk, 1'000'000, now)) sent += chunk;
  EXPECT_EQ(sent, 4 * chunk) << "the burst";
  const qint64 wait = pacer.waitMs(chunk, 1'000'000, now);
  EXPECT_GT(wait, 0);
  EXPECT_FALSE(pacer.take(chunk, 1'000'000, now + wait - 1));
  EXPECT_TRUE(pacer.take(chunk, 1'000'000, now + wait));
  // Over ten seconds at the rate, ten seconds' worth goes (within a chunk), however often it is asked.
  now += wait;
  sent = 0;
  for (qint64 t = now; t <= now + 10'000; t += 7) {
    while (pacer.take(chunk, 1'000'000, t)) sent += chunk;
  }
  EXPECT_NEAR(double(sent), 1'250'000.0, double(chunk));
  EXPECT_EQ(pacer.waitMs(chunk, 0, now), 0);
}

}  // namespace
}  // namespace korventa::transfer
