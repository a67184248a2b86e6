#include "stream/DelayTrendDetector.h"

#include <algorithm>
#include <cmath>

namespace korventa {

namespace {
// Packets sent within this span form one group (a frame's packets leave together).
constexpr std::int64_t kGroupSpanUs = 5000;
constexpr std::size_t kWindowSize = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr int kMaxDeltasCounted = 60;
// The threshold follows |trend|: slowly when the trend exceeds it (so that a queue still shows),
// faster when the trend falls below it (so that a calm path gets sensitive again); within bounds.
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kMinThreshold = 6;
constexpr double kMaxThreshold = 600;
// A trend this far above the threshold is a spike, not a new normal: the threshold ignores it.
constexpr double kSpikeMargin = 15;
// Overuse is declared once the trend stayed above the threshold this long (and more than once).
constexpr double kOveruseTimeMs = 10;

std::optional<double> leastSquaresSlope(const std::deque<std::pair<double, double>>& points) {
  double sumX = 0, sumY = 0;
  for (const auto& [x, y] : points) {
    sumX += x;
    sumY += y;
  }
  const double meanX = sumX / double(points.size());
  const double meanY = sumY / double(points.size());
  double numerator = 0, denominator = 0;
  for (const auto& [x, y] : points) {
    numerator += (x - meanX) * (y - meanY);
    denominator += (x - meanX) * (x - meanX);
  }
  if (denominator == 0) return std::nullopt;
  return numerator / denominator;
}
}  // namespace

void DelayTrendDetector::addPacket(std::int64_t sendTimeUs, std::int64_t arrivalTimeUs) {
  if (current_ && sendTimeUs < current_->firstSendUs) return;  // reordered into an earlier group
  if (!current_) {
    current_ = Group{sendTimeUs, sendTimeUs, arrivalTimeUs};
    return;
  }
  if (sendTimeUs - current_->firstSendUs <= kGroupSpanUs) {
    current_->lastSendUs = std::max(current_->lastSendUs, sendTimeUs);
    current_->lastArrivalUs = std::max(current_->lastArrivalUs, arrivalTimeUs);
    return;
  }
  completeGroup(*current_);
  current_ = Group{sendTimeUs, sendTimeUs, arrivalTimeUs};
}

void DelayTrendDetector::completeGroup(const Group& group) {
  if (previous_) {
    const double sendDeltaMs = double(group.lastSendUs - previous_->lastSendUs) / 1000.0;
    const double arrivalDeltaMs = double(group.lastArrivalUs - previous_->lastArrivalUs) / 1000.0;
    updateTrend(arrivalDeltaMs - sendDeltaMs, sendDeltaMs, group.lastArrivalUs);
  }
  previous_ = group;
}

void DelayTrendDetector::updateTrend(double delayDeltaMs, double sendDeltaMs, std::int64_t arrivalUs) {
  if (!firstArrivalUs_) firstArrivalUs_ = arrivalUs;
  deltas_ = std::min(deltas_ + 1, kMaxDeltasCounted);
  accumulatedDelayMs_ += delayDeltaMs;
  smoothedDelayMs_ = kSmoothing * smoothedDelayMs_ + (1 - kSmoothing) * accumulatedDelayMs_;
  window_.emplace_back(double(arrivalUs - *firstArrivalUs_) / 1000.0, smoothedDelayMs_);
  if (window_.size() > kWindowSize) window_.pop_front();
  if (window_.size() < kWindowSize) return;
  const double slope = leastSquaresSlope(window_).value_or(previousSlope_);
  modifiedTrend_ = double(deltas_) * slope * kTrendGain;
  detect(slope, sendDeltaMs);
  adaptThreshold(modifiedTrend_, arrivalUs);
}

void DelayTrendDetector::detect(double slope, double sendDeltaMs) {
  if (modifiedTrend_ > threshold_) {
    overuseMs_ += sendDeltaMs;
    ++overuseCount_;
    if (overuseMs_ > kOveruseTimeMs && overuseCount_ > 1 && slope >= previousSlope_) {
      overuseMs_ = 0;
      overuseCount_ = 0;
      usage_ = BandwidthUsage::overusing;
    }
  } else if (modifiedTrend_ < -threshold_) {
    overuseMs_ = 0;
    overuseCount_ = 0;
    usage_ = BandwidthUsage::underusing;
  } else {
    overuseMs_ = 0;
    overuseCount_ = 0;
    usage_ = BandwidthUsage::normal;
  }
  previousSlope_ = slope;
}

void DelayTrendDetector::adaptThreshold(double modifiedTrend, std::int64_t arrivalUs) {
  if (!lastThresholdUpdateUs_) lastThresholdUpdateUs_ = arrivalUs;
  const double magnitude = std::fabs(modifiedTrend);
  if (magnitude > threshold_ + kSpikeMargin) {
    lastThresholdUpdateUs_ = arrivalUs;
    return;
  }
  const double gain = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
  const double elapsedMs = std::min(double(arrivalUs - *lastThresholdUpdateUs_) / 1000.0, 100.0);
  threshold_ = std::clamp(threshold_ + gain * (magnitude - threshold_) * elapsedMs, kMinThreshold, kMaxThreshold);
  lastThresholdUpdateUs_ = arrivalUs;
}

}  // namespace korventa
