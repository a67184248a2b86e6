// Which sent packets the retransmitter still holds: those within the history's length, in RTP time,
// of the newest; sequence numbers and timestamps wrap.
#include "stream/SentPacketHistory.h"

#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

TEST(SentPacketHistory, HoldsWhatIsWithinTheHistoryOfTheNewest) {
  struct Row {
    const char* name;
    std::uint16_t firstSeqnum;
    std::uint32_t firstTimestamp;
    std::uint16_t asked;  // offset from the first packet
    std::uint32_t historyTicks;
    bool held;
  };
  // 100 packets, 3 a picture at 30 pictures a second (3000 ticks): the newest is 33 pictures (99 000
  // ticks, 1.1 s) after the first.
  const std::vector<Row> rows = {
      {"newest", 1000, 0, 99, 54'000, true},
      {"0.6 s back", 1000, 0, 45, 54'000, true},
      {"beyond 0.6 s", 1000, 0, 30, 54'000, false},
      {"the same with a 3 s history", 1000, 0, 30, 270'000, true},
      {"the first", 1000, 0, 0, 270'000, true},
      {"before the first: never seen", 1000, 0, 65535, 270'000, false},
      {"after the newest: not sent", 1000, 0, 100, 270'000, false},
      {"sequence numbers wrap", 65500, 0, 45, 54'000, true},
      {"timestamps wrap", 1000, 4'294'950'000u, 30, 54'000, false},
      {"timestamps wrap, within", 1000, 4'294'950'000u, 45, 54'000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SentPacketHistory history;
    for (std::uint16_t i = 0; i < 100; ++i) {
      history.record(std::uint16_t(row.firstSeqnum + i), row.firstTimestamp + std::uint32_t(i / 3) * 3000);
    }
    EXPECT_EQ(history.holds(std::uint16_t(row.firstSeqnum + row.asked), row.historyTicks), row.held);
  }
}

TEST(SentPacketHistory, ForgetsWhatIsLongGone) {
  SentPacketHistory history;
  for (std::uint32_t i = 0; i < 600; ++i) history.record(std::uint16_t(i), i * 900);  // 100 a second, 6 s
  EXPECT_FALSE(history.holds(0, 1'000'000)) << "remembered for 4 s only";
  EXPECT_TRUE(history.holds(599 - 350, 1'000'000));
}

}  // namespace
}  // namespace korventa
