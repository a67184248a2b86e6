#pragma once
// Tells from transport feedback whether the path is queueing up: the trend of the one-way delay
// gradient between packet groups (a least-squares slope over the last groups of a smoothed,
// accumulated delay) against a threshold that adapts to the path's own jitter. After the delay-based
// part of the Google congestion control draft (draft-ietf-rmcat-gcc), with the trendline estimator
// in place of its Kalman filter. Plain C++; all times in microseconds of the caller's clocks.

#include <cstdint>
#include <deque>
#include <optional>

namespace korventa {

enum class BandwidthUsage { normal, underusing, overusing };

class DelayTrendDetector {
 public:
  // One packet as the receiver reported it: when it was sent (sender clock) and arrived (receiver
  // clock). The two clocks need not agree; only differences are used.
  void addPacket(std::int64_t sendTimeUs, std::int64_t arrivalTimeUs);

  BandwidthUsage usage() const { return usage_; }
  // The delay trend in the units the threshold is compared with, and the threshold itself.
  double modifiedTrend() const { return modifiedTrend_; }
  double threshold() const { return threshold_; }

 private:
  struct Group {
    std::int64_t firstSendUs = 0;
    std::int64_t lastSendUs = 0;
    std::int64_t lastArrivalUs = 0;
  };

  void completeGroup(const Group& group);
  void updateTrend(double delayDeltaMs, double sendDeltaMs, std::int64_t arrivalUs);
  void adaptThreshold(double modifiedTrend, std::int64_t arrivalUs);
  void detect(double slope, double sendDeltaMs);

  std::optional<Group> current_;
  std::optional<Group> previous_;

  std::optional<std::int64_t> firstArrivalUs_;
  double accumulatedDelayMs_ = 0;
  double smoothedDelayMs_ = 0;
  int deltas_ = 0;
  std::deque<std::pair<double, double>> window_;  // (arrival ms since the first group, smoothed delay)

  double modifiedTrend_ = 0;
  double threshold_ = 12.5;
  std::optional<std::int64_t> lastThresholdUpdateUs_;
  double overuseMs_ = 0;
  int overuseCount_ = 0;
  double previousSlope_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::normal;
};

}  // namespace korventa
