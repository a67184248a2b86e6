#include "stream/DataChannelShare.h"

#include <gtest/gtest.h>

namespace korventa {
namespace {

// On a path without trouble a file goes unpaced; once the path queues or loses, and for the hold time
// after, it gets a share of the estimate, and the video always gets the estimate less what the data sent.
TEST(DataChannelShare, TheVideoKeepsItsShareOnceThePathIsTroubled) {
  DataChannelShare share;
  EXPECT_FALSE(share.troubled(0));
  share.notePath(10, 0.01, 1000);  // a little queue, a little loss: no trouble
  EXPECT_FALSE(share.troubled(1000));
  EXPECT_EQ(DataChannelShare::budgetBps(1'500'000, false, share.troubled(1000)), 0) << "no limit";

  share.notePath(80, 0.0, 2000);
  EXPECT_TRUE(share.troubled(2000));
  EXPECT_EQ(DataChannelShare::budgetBps(1'500'000, false, share.troubled(2000)), 750'000);
  EXPECT_EQ(DataChannelShare::budgetBps(1'500'000, true, share.troubled(2000)), 1'275'000) << "still screen";
  share.notePath(0, 0.05, 5000);  // loss renews it
  EXPECT_TRUE(share.troubled(5000 + DataChannelShare::kTroubleHoldMs - 1));
  EXPECT_FALSE(share.troubled(5000 + DataChannelShare::kTroubleHoldMs));
  EXPECT_EQ(DataChannelShare::budgetBps(0, false, true), 1) << "troubled without an estimate: the least, never unlimited";

  struct Case {
    std::int64_t estimate, dataRate;
    bool idle;
    std::int64_t video;
  };
  for (const Case& c : {Case{1'500'000, 0, false, 1'500'000}, Case{1'500'000, 300'000, false, 1'200'000},
                        Case{1'500'000, 5'000'000, false, 750'000}, Case{1'500'000, 5'000'000, true, 225'000},
                        Case{1'500'000, -10, false, 1'500'000}}) {
    EXPECT_EQ(DataChannelShare::videoEstimateBps(c.estimate, c.dataRate, c.idle), c.video) << c.dataRate;
  }
}

TEST(DataChannelShare, CountsTheRateOfEachInterval) {
  DataChannelShare share;
  share.update(0);
  share.countSent(125'000);
  share.update(1000);
  EXPECT_EQ(share.rateBps(), 1'000'000);
  share.countSent(62'500);
  share.update(3000);
  EXPECT_EQ(share.rateBps(), 250'000);
  share.update(4000);
  EXPECT_EQ(share.rateBps(), 0);
}

}  // namespace
}  // namespace korventa
