// The bandwidth estimate on synthetic feedback: a sender pacing packets into a simulated bottleneck
// (a queue drained at the link's capacity, a propagation delay, a loss pattern), the feedback read
// back every 100 ms as a receiver would report it.
#include "stream/BandwidthEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

namespace korventa {
namespace {

constexpr std::int64_t kPacketBytes = 1200;
constexpr std::int64_t kFeedbackIntervalMs = 100;

struct SimulatedLink {
  std::int64_t capacityBps = 10'000'000;
  std::int64_t propagationUs = 50'000;
  double lossFraction = 0;   // every packet whose running loss count steps up is lost
  std::int64_t jitterUs = 0; // uniform extra delay on arrival, 0..jitterUs
  std::int64_t batchUs = 0;  // a receiver that reads its socket this seldom stamps a backlog at once

  std::int64_t freeAtUs = 0;
  std::int64_t sent = 0;
  std::mt19937 random{7};

  PacketFeedback carry(std::int64_t sendUs) {
    const std::int64_t serialisationUs = kPacketBytes * 8 * 1'000'000 / capacityBps;
    freeAtUs = std::max(freeAtUs, sendUs) + serialisationUs;
    const bool lost = std::floor(double(sent + 1) * lossFraction) > std::floor(double(sent) * lossFraction);
    ++sent;
    PacketFeedback packet{sendUs, std::nullopt, int(kPacketBytes)};
    if (!lost) {
      const std::int64_t jitter = jitterUs ? std::uniform_int_distribution<std::int64_t>(0, jitterUs)(random) : 0;
      packet.arrivalTimeUs = freeAtUs + propagationUs + jitter;
      if (batchUs) packet.arrivalTimeUs = (*packet.arrivalTimeUs / batchUs + 1) * batchUs;
    }
    return packet;
  }
};

// Sends at sendBps for the given time from startMs on and reports feedback every 100 ms.
void run(BandwidthEstimator& estimator, SimulatedLink& link, std::int64_t sendBps, std::int64_t startMs,
         std::int64_t durationMs) {
  const std::int64_t gapUs = kPacketBytes * 8 * 1'000'000 / sendBps;
  std::int64_t nextSendUs = startMs * 1000;
  for (std::int64_t nowMs = startMs + kFeedbackIntervalMs; nowMs <= startMs + durationMs; nowMs += kFeedbackIntervalMs) {
    std::vector<PacketFeedback> batch;
    for (; nextSendUs < nowMs * 1000; nextSendUs += gapUs) batch.push_back(link.carry(nextSendUs));
    estimator.onTransportFeedback(batch, nowMs);
  }
}

TEST(BandwidthEstimator, FollowsDelayTrendAndLossOnTheLink) {
  struct Row {
    const char* name;
    std::int64_t startBps;
    std::int64_t sendBps;
    SimulatedLink link;
    std::int64_t seconds;
    std::int64_t atLeastBps;
    std::int64_t atMostBps;
  };
  const std::vector<Row> rows = {
      // Flat delay: grows, but stays within 1.5 × what arrives (900 kbit/s) + 10 kbit/s.
      {"flat delay increases", 1'000'000, 900'000, {}, 10, 1'250'000, 1'400'000},
      {"1 % loss still increases", 1'000'000, 900'000, {.lossFraction = 0.01}, 10, 1'200'000, 1'400'000},
      // Jitter blurs the measured arrival rate (and so the ceiling) by a few per cent.
      {"jitter of 20 ms is not a queue", 1'000'000, 900'000, {.jitterUs = 20'000}, 10, 1'200'000, 1'450'000},
      // Sending 2 Mbit/s into 1.2 Mbit/s: the delay rises; back off to 0.85 × received ≈ 1.02 Mbit/s.
      {"rising delay backs off to 0.85 x received", 3'000'000, 2'000'000, {.capacityBps = 1'200'000}, 10,
       940'000, 1'100'000},
      {"5 % loss holds", 1'000'000, 900'000, {.lossFraction = 0.05}, 10, 1'000'000, 1'000'000},
      // Cut by 7.5 % at most every 400 ms: about 0.925^25 ≈ 0.14 after 10 s.
      {"15 % loss drops", 1'000'000, 900'000, {.lossFraction = 0.15}, 10, 100'000, 300'000},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    BandwidthEstimator estimator({.startBps = row.startBps});
    run(estimator, row.link, row.sendBps, 0, row.seconds * 1000);
    EXPECT_GE(estimator.estimateBps(), row.atLeastBps);
    EXPECT_LE(estimator.estimateBps(), row.atMostBps);
  }
}

// The queueing delay is what the newest packet waited beyond the path's shortest transit: the simulated
// bottleneck's own backlog.
TEST(BandwidthEstimator, QueueingDelayIsTheBottlenecksBacklog) {
  BandwidthEstimator estimator;
  SimulatedLink link{.capacityBps = 1'200'000};
  EXPECT_FALSE(estimator.queueingDelayMs());
  run(estimator, link, 900'000, 0, 3000);
  ASSERT_TRUE(estimator.queueingDelayMs());
  EXPECT_LE(*estimator.queueingDelayMs(), 10) << "below the capacity nothing waits";
  run(estimator, link, 2'000'000, 3000, 1000);
  const std::int64_t backlogMs = (link.freeAtUs - 4'000'000) / 1000;
  ASSERT_GT(backlogMs, 300);
  EXPECT_NEAR(double(*estimator.queueingDelayMs()), double(backlogMs), 20.0);
}

// Closed loop: a sender that follows the estimate (90 % of it, reaching a new target with the given time
// constant, as an encoder does) into a bottleneck with a tail-drop queue of 300 ms. Reports list the
// packets up to the newest that has arrived, the lost ones among them, 25 ms after it arrived.
struct TailDropLoop {
  std::int64_t capacityBps = 3'000'000;
  double senderLagSeconds = 0;
  BandwidthEstimator estimator{{.startBps = 1'000'000}};

  struct InFlight {
    std::int64_t sendUs;
    std::optional<std::int64_t> arrivalUs;
  };
  std::deque<InFlight> inFlight;
  std::int64_t freeAtUs = 0;
  std::int64_t nextSendUs = 0;
  double sendBps = 900'000;

  // Runs until untilMs and returns the lowest estimate on the way.
  std::int64_t runUntil(std::int64_t fromMs, std::int64_t untilMs) {
    std::int64_t lowest = estimator.estimateBps();
    for (std::int64_t nowMs = fromMs + kFeedbackIntervalMs; nowMs <= untilMs; nowMs += kFeedbackIntervalMs) {
      send(nowMs * 1000);
      std::vector<PacketFeedback> report = reportUpTo(nowMs * 1000 - 25'000);
      if (!report.empty()) estimator.onTransportFeedback(report, nowMs);
      const double target = 0.9 * double(estimator.estimateBps());
      sendBps += (target - sendBps) * (senderLagSeconds > 0 ? std::min(1.0, 0.1 / senderLagSeconds) : 1.0);
      lowest = std::min(lowest, estimator.estimateBps());
    }
    return lowest;
  }

  void send(std::int64_t untilUs) {
    for (; nextSendUs < untilUs; nextSendUs += std::int64_t(double(kPacketBytes * 8) * 1e6 / sendBps)) {
      const std::int64_t startUs = std::max(freeAtUs, nextSendUs);
      if (startUs - nextSendUs > 300'000) {
        inFlight.push_back({nextSendUs, std::nullopt});
        continue;
      }
      freeAtUs = startUs + kPacketBytes * 8 * 1'000'000 / capacityBps;
      inFlight.push_back({nextSendUs, freeAtUs + 25'000});
    }
  }

  std::vector<PacketFeedback> reportUpTo(std::int64_t arrivedByUs) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
      if (inFlight[i].arrivalUs && *inFlight[i].arrivalUs <= arrivedByUs) end = i + 1;
    }
    std::vector<PacketFeedback> report;
    for (std::size_t i = 0; i < end; ++i) report.push_back({inFlight[i].sendUs, inFlight[i].arrivalUs, int(kPacketBytes)});
    inFlight.erase(inFlight.begin(), inFlight.begin() + std::ptrdiff_t(end));
    return report;
  }
};

// The link falls from 3 to 1 Mbit/s under a sender using all of it: the queue fills, and for a round trip
// and the queue's length more the reports list the loss of what was sent at the old rate. One back-off
// for it, not a cut for every report: before, the estimate fell to 0.71, 0.57 and 0.46 Mbit/s in these
// rows (in the agent, to 0.36 Mbit/s, with a 3 s freeze).
TEST(BandwidthEstimator, FallingLinkCostsOneBackOffNotOneCutPerReport) {
  struct Row {
    const char* name;
    double senderLagSeconds;
    std::int64_t lowestAtLeastBps;
  };
  const std::vector<Row> rows = {
      {"sender follows at once", 0.0, 800'000},
      {"sender takes half a second", 0.5, 750'000},
      {"sender takes a second", 1.0, 600'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TailDropLoop loop;
    loop.senderLagSeconds = row.senderLagSeconds;
    loop.runUntil(0, 15'000);
    ASSERT_GT(loop.estimator.estimateBps(), 2'500'000) << "the sender uses the 3 Mbit/s link";
    loop.capacityBps = 1'000'000;
    const std::int64_t lowest = loop.runUntil(15'000, 25'000);
    EXPECT_GE(lowest, row.lowestAtLeastBps);
    EXPECT_LE(loop.estimator.estimateBps(), 1'300'000) << "and it does follow the link down";
  }
}

// Sends at 2 Mbit/s into `link` until the estimate first falls; false when it never does within 10 s.
bool untilTheFirstBackOff(BandwidthEstimator& estimator, SimulatedLink& link) {
  const std::int64_t gapUs = kPacketBytes * 8 * 1'000'000 / 2'000'000;
  std::int64_t nextSendUs = 0;
  for (std::int64_t nowMs = 100; nowMs <= 10'000; nowMs += kFeedbackIntervalMs) {
    std::vector<PacketFeedback> batch;
    for (; nextSendUs < nowMs * 1000; nextSendUs += gapUs) batch.push_back(link.carry(nextSendUs));
    const std::int64_t before = estimator.estimateBps();
    estimator.onTransportFeedback(batch, nowMs);
    if (estimator.estimateBps() < before) return true;
  }
  return false;
}

TEST(BandwidthEstimator, BackOffIsTakenFromTheReceivedRate) {
  BandwidthEstimator estimator({.startBps = 3'000'000});
  SimulatedLink link{.capacityBps = 1'200'000};
  ASSERT_TRUE(untilTheFirstBackOff(estimator, link)) << "no back-off on a link that queues";
  ASSERT_TRUE(estimator.receivedBps());
  EXPECT_EQ(estimator.usage(), BandwidthUsage::overusing);
  EXPECT_NEAR(double(estimator.estimateBps()), 0.85 * double(*estimator.receivedBps()),
              0.01 * double(*estimator.receivedBps()));
  EXPECT_NEAR(double(*estimator.receivedBps()), 1'200'000.0, 60'000.0) << "what the link carries";
}

// A file beside the video on the same path: what it sends counts as arriving, so the back-off is taken
// from the whole that the path carried, not from the video's part alone.
TEST(BandwidthEstimator, OtherTrafficCountsWhereTheEstimateIsMeasuredAgainstWhatArrives) {
  BandwidthEstimator estimator({.startBps = 3'000'000});
  estimator.setOtherTrafficBps(400'000);
  SimulatedLink link{.capacityBps = 1'200'000};
  ASSERT_TRUE(untilTheFirstBackOff(estimator, link)) << "no back-off on a link that queues";
  ASSERT_TRUE(estimator.receivedBps());
  EXPECT_NEAR(double(estimator.estimateBps()), 0.85 * double(*estimator.receivedBps() + 400'000),
              0.01 * double(*estimator.receivedBps()));
}

TEST(BandwidthEstimator, HoldsWhileIdleAndGrowsAgainAfter) {
  BandwidthEstimator estimator;
  SimulatedLink link;
  run(estimator, link, 900'000, 0, 5000);
  const std::int64_t beforeStill = estimator.estimateBps();
  ASSERT_GT(beforeStill, 1'000'000);

  // A still minute: one small picture a second, and a path whose delay even wanders.
  estimator.setIdle(true, 5000);
  for (std::int64_t second = 0; second < 60; ++second) {
    const std::int64_t sendUs = (6 + second) * 1'000'000;
    link.propagationUs = 50'000 + (second % 5) * 10'000;
    std::vector<PacketFeedback> batch = {link.carry(sendUs), link.carry(sendUs + 1000)};
    estimator.onTransportFeedback(batch, (6 + second) * 1000 + 100);
  }
  EXPECT_EQ(estimator.estimateBps(), beforeStill) << "a still screen keeps its estimate";

  estimator.setIdle(false, 66'000);
  link.propagationUs = 50'000;
  run(estimator, link, 1'200'000, 66'000, 5000);
  EXPECT_GT(estimator.estimateBps(), beforeStill);
}

TEST(BandwidthEstimator, KeepsItsEstimateOverAnOutage) {
  BandwidthEstimator estimator;
  SimulatedLink link;
  run(estimator, link, 900'000, 0, 5000);
  const std::int64_t before = estimator.estimateBps();

  // Five seconds without a report; then one that lists everything sent meanwhile as lost, the last
  // packets arriving with the delay of a queue that drained.
  std::vector<PacketFeedback> report;
  for (std::int64_t sendUs = 5'000'000; sendUs < 10'000'000; sendUs += 10'667) {
    report.push_back({sendUs, std::nullopt, int(kPacketBytes)});
  }
  report.push_back({10'000'000, 10'400'000, int(kPacketBytes)});
  estimator.onTransportFeedback(report, 10'500);
  EXPECT_EQ(estimator.estimateBps(), before);

  link.freeAtUs = 10'500'000;
  run(estimator, link, 900'000, 10'500, 3000);
  EXPECT_GE(estimator.estimateBps(), before) << "back at once, and growing again";
}

// A sender that uses only part of its estimate (a quiet screen, 150 kbit/s) after a back-off: what
// arrives (1.5 × 150 kbit/s) no longer limits the estimate once the path has shown no queueing for two
// seconds, up to the start rate (1 Mbit/s) and not beyond; a path that queues or loses gets no such
// growth.
TEST(BandwidthEstimator, QuietSenderGrowsBackToTheStartRateOnlyOnACalmPath) {
  struct Row {
    const char* name;
    std::int64_t quietCapacityBps;
    std::int64_t quietJitterUs;
    double quietLoss;
    std::int64_t atLeastBps;
    std::int64_t atMostBps;
  };
  const std::vector<Row> rows = {
      {"calm path: back up to the start rate", 10'000'000, 0, 0.0, 950'000, 1'000'000},
      {"calm path with 20 ms jitter: also", 10'000'000, 20'000, 0.0, 950'000, 1'000'000},
      {"path that queues below what is sent: no growth", 120'000, 0, 0.0, 100'000, 200'000},
      // A second back-off while the first second's queue drains may come first.
      {"5 % loss: no growth", 10'000'000, 0, 0.05, 300'000, 560'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BandwidthEstimator estimator;
    // 2 Mbit/s into 600 kbit/s for a second: the estimate backs off to about 0.85 × 600 kbit/s.
    SimulatedLink link{.capacityBps = 600'000};
    run(estimator, link, 2'000'000, 0, 1000);
    ASSERT_LT(estimator.estimateBps(), 600'000);
    ASSERT_GT(estimator.estimateBps(), 450'000);
    link.capacityBps = row.quietCapacityBps;
    link.jitterUs = row.quietJitterUs;
    link.lossFraction = row.quietLoss;
    run(estimator, link, 150'000, 1000, 60'000);
    EXPECT_GE(estimator.estimateBps(), row.atLeastBps);
    EXPECT_LE(estimator.estimateBps(), row.atMostBps);
  }
}

// A receiver that reads its socket late stamps a backlog of packets as arriving at once. The rate that
// arrived is then no faster than the packets were sent: otherwise the growth ceiling (1.5 × what arrives)
// lifted the estimate to 2.7 Mbit/s on a 600 kbit/s link while the agent sent 100 kbit/s.
TEST(BandwidthEstimator, ReceivedRateIsNoFasterThanItWasSent) {
  struct Row {
    const char* name;
    std::int64_t batchUs;
  };
  const std::vector<Row> rows = {
      {"arrivals stamped one by one", 0},
      {"arrivals stamped in 100 ms batches", 100'000},
      {"arrivals stamped in 400 ms batches", 400'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BandwidthEstimator estimator;
    SimulatedLink link{.batchUs = row.batchUs};
    run(estimator, link, 900'000, 0, 3000);
    ASSERT_TRUE(estimator.receivedBps());
    EXPECT_NEAR(double(*estimator.receivedBps()), 900'000.0, 90'000.0);
  }
}

TEST(BandwidthEstimator, WithoutTransportFeedbackUsesReceiverEstimateAndReports) {
  struct Row {
    const char* name;
    double fractionLost;
    std::int64_t atLeastBps;
    std::int64_t atMostBps;
  };
  const std::vector<Row> rows = {
      {"no loss: grows up to the receiver's estimate", 0.0, 1'400'000, 1'500'000},
      {"5 % loss: held at the start", 0.05, 800'000, 800'000},
      {"15 % loss: cut", 0.15, 100'000, 500'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BandwidthEstimator estimator({.startBps = 800'000});
    for (std::int64_t nowMs = 0; nowMs < 10'000; nowMs += 1000) {
      estimator.onReceiverEstimate(1'500'000, nowMs);
      estimator.onReceiverReport(row.fractionLost, nowMs);
    }
    EXPECT_GE(estimator.estimateBps(), row.atLeastBps);
    EXPECT_LE(estimator.estimateBps(), row.atMostBps);
  }
  BandwidthEstimator capped;
  capped.onReceiverEstimate(400'000, 0);
  EXPECT_EQ(capped.estimateBps(), 400'000) << "a receiver's estimate is a ceiling";
}

TEST(DelayTrendDetector, TellsAQueueFromJitter) {
  struct Row {
    const char* name;
    std::int64_t capacityBps;
    std::int64_t jitterUs;
    bool overuseExpected;
  };
  // 900 kbit/s sent for 5 s. A queue must show within the first second (the threshold follows a
  // trend that lasts, so a sender that never reacts is not flagged for ever).
  const std::vector<Row> rows = {
      {"constant delay", 10'000'000, 0, false},
      {"jitter up to 20 ms", 10'000'000, 20'000, false},
      {"sending 1.5 x the capacity", 600'000, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DelayTrendDetector detector;
    SimulatedLink link{.capacityBps = row.capacityBps, .jitterUs = row.jitterUs};
    std::optional<std::int64_t> firstOveruseUs;
    for (std::int64_t sendUs = 0; sendUs < 5'000'000; sendUs += 10'667) {
      const PacketFeedback packet = link.carry(sendUs);
      detector.addPacket(packet.sendTimeUs, *packet.arrivalTimeUs);
      if (!firstOveruseUs && detector.usage() == BandwidthUsage::overusing) firstOveruseUs = sendUs;
    }
    EXPECT_EQ(firstOveruseUs.has_value(), row.overuseExpected);
    if (firstOveruseUs) {
      EXPECT_LT(*firstOveruseUs, 1'000'000);
    }
  }

  // A queue that drains again reads as underuse.
  DelayTrendDetector detector;
  std::int64_t arrivalUs = 0;
  bool underuseSeen = false;
  for (int group = 0; group < 120; ++group) {
    const std::int64_t sendUs = group * 20'000;
    arrivalUs = group < 60 ? sendUs + group * 3000 : arrivalUs + 14'000;  // rises 3 ms a group, then falls
    detector.addPacket(sendUs, arrivalUs);
    underuseSeen = underuseSeen || (group > 60 && detector.usage() == BandwidthUsage::underusing);
  }
  EXPECT_TRUE(underuseSeen);
}

}  // namespace
}  // namespace korventa
