#include "stream/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>

namespace korventa {

namespace {
constexpr double kBackOff = 0.85;
// Far from the last back-off the estimate grows by 8 % a second; near it by about one packet per
// response time.
constexpr double kMultiplicativeGrowthPerSecond = 1.08;
constexpr double kPacketBits = 1200 * 8;
// The estimate runs at most this far ahead of what actually arrived.
constexpr double kAheadOfReceived = 1.5;
constexpr std::int64_t kAheadMarginBps = 10'000;
constexpr std::int64_t kReceivedWindowUs = 500'000;
constexpr std::int64_t kMinReceivedSpanUs = 200'000;
constexpr std::int64_t kMaxUpdateStepMs = 1000;
// The path's shortest transit time is the least of six buckets of 5 s of arrivals.
constexpr std::int64_t kTransitBucketUs = 5'000'000;
constexpr std::size_t kTransitBuckets = 6;
// Loss is counted over intervals of at least this many packets and this long.
constexpr int kLossIntervalPackets = 20;
constexpr std::int64_t kLossIntervalMs = 300;
constexpr double kLowLoss = 0.02;
constexpr double kHighLoss = 0.10;
// No feedback for this long while sending: the path was gone.
constexpr std::int64_t kOutageMs = 1000;
// A sender that uses only part of the estimate (a quiet screen) cannot show the path carries more.
// After this long without queueing and with little loss, its estimate may still grow at the usual
// pace up to the start rate, where every session begins anyway; above that only traffic that arrives
// lifts it.
constexpr std::int64_t kQuietProbeAfterMs = 2000;
}  // namespace

BandwidthEstimator::BandwidthEstimator(Settings settings)
    : settings_(settings), delayBased_(settings.startBps), lossBased_(settings.startBps) {}

std::int64_t BandwidthEstimator::clamp(std::int64_t bps) const {
  return std::clamp(bps, settings_.minBps, settings_.maxBps);
}

std::int64_t BandwidthEstimator::estimateBps() const {
  std::int64_t estimate = std::min(delayBased_, lossBased_);
  if (receiverEstimate_) estimate = std::min(estimate, *receiverEstimate_);
  return clamp(estimate);
}

void BandwidthEstimator::onTransportFeedback(const std::vector<PacketFeedback>& packets, std::int64_t nowMs) {
  transportFeedbackSeen_ = true;
  const bool afterOutage = lastFeedbackMs_ && nowMs - *lastFeedbackMs_ > kOutageMs;
  lastFeedbackMs_ = nowMs;
  if (afterOutage) {
    // The first report after the path was gone lists what was sent meanwhile as lost and its delays
    // span the gap: neither says anything about the path now that it is back. Start measuring afresh.
    detector_ = DelayTrendDetector();
    arrivals_.clear();
    intervalLost_ = intervalTotal_ = 0;
    intervalStartMs_.reset();
    lastDelayUpdateMs_ = nowMs;
    lastLossUpdateMs_ = nowMs;
    calmSinceMs_.reset();
    shortestReportLagUs_.reset();
    lossCountedFromSendUs_.reset();
    return;
  }
  std::int64_t newestSendUs = packets.empty() ? 0 : packets.front().sendTimeUs;
  for (const PacketFeedback& packet : packets) {
    newestSendUs = std::max(newestSendUs, packet.sendTimeUs);
    if (packet.arrivalTimeUs) detector_.addPacket(packet.sendTimeUs, *packet.arrivalTimeUs);
  }
  if (!packets.empty()) {
    const std::int64_t lagUs = nowMs * 1000 - newestSendUs;
    shortestReportLagUs_ = std::min(lagUs, shortestReportLagUs_.value_or(lagUs));
  }
  recordArrivals(packets);
  const std::optional<std::int64_t> decreasedBefore = lastDecreaseMs_;
  updateDelayBased(nowMs);
  if (lastDecreaseMs_ != decreasedBefore) startLossIntervalAfterDecrease(nowMs);
  countLoss(packets, nowMs);
}

void BandwidthEstimator::startLossIntervalAfterDecrease(std::int64_t nowMs) {
  // The newest packet sent now, in the sender's clock, is at least the shortest lag behind; the few
  // sent within that lag before the decrease still count.
  lossCountedFromSendUs_ = nowMs * 1000 - shortestReportLagUs_.value_or(0);
  intervalLost_ = intervalTotal_ = 0;
  intervalStartMs_.reset();
}

void BandwidthEstimator::onReceiverReport(double fractionLost, std::int64_t nowMs) {
  if (transportFeedbackSeen_) return;  // the per-packet feedback counts loss more exactly
  updateLossBased(std::clamp(fractionLost, 0.0, 1.0), nowMs);
}

void BandwidthEstimator::onReceiverEstimate(std::int64_t bps, std::int64_t) {
  if (bps <= 0) return;
  receiverEstimate_ = bps;
  // Without per-packet feedback the receiver's estimate stands in for the delay-based part.
  if (!transportFeedbackSeen_) delayBased_ = clamp(bps);
}

void BandwidthEstimator::onRoundTrip(std::int64_t roundTripMs) {
  if (roundTripMs > 0) roundTripMs_ = roundTripMs;
}

void BandwidthEstimator::setIdle(bool idle, std::int64_t nowMs) {
  if (idle == idle_) return;
  idle_ = idle;
  if (!idle) {
    // What arrived while idle says nothing about the path: measure afresh.
    arrivals_.clear();
    lastDelayUpdateMs_ = nowMs;
    lastLossUpdateMs_ = nowMs;
    calmSinceMs_.reset();
    intervalLost_ = intervalTotal_ = 0;
    intervalStartMs_.reset();
  }
}

void BandwidthEstimator::recordArrivals(const std::vector<PacketFeedback>& packets) {
  for (const PacketFeedback& packet : packets) {
    if (!packet.arrivalTimeUs) continue;
    arrivals_.push_back({packet.sendTimeUs, *packet.arrivalTimeUs, packet.sizeBytes});
    recordTransit(*packet.arrivalTimeUs, *packet.arrivalTimeUs - packet.sendTimeUs);
  }
  if (arrivals_.empty()) return;
  const std::int64_t newest = arrivals_.back().arrivalUs;
  while (!arrivals_.empty() && newest - arrivals_.front().arrivalUs > kReceivedWindowUs) arrivals_.pop_front();
}

void BandwidthEstimator::recordTransit(std::int64_t arrivalUs, std::int64_t transitUs) {
  newestTransitUs_ = transitUs;
  if (shortestTransits_.empty() || arrivalUs - shortestTransits_.back().fromArrivalUs >= kTransitBucketUs) {
    shortestTransits_.push_back({arrivalUs, transitUs});
    while (shortestTransits_.size() > kTransitBuckets) shortestTransits_.pop_front();
    return;
  }
  shortestTransits_.back().transitUs = std::min(shortestTransits_.back().transitUs, transitUs);
}

std::optional<std::int64_t> BandwidthEstimator::queueingDelayMs() const {
  if (!newestTransitUs_ || shortestTransits_.empty()) return std::nullopt;
  std::int64_t shortest = shortestTransits_.front().transitUs;
  for (const ShortestTransit& bucket : shortestTransits_) shortest = std::min(shortest, bucket.transitUs);
  return (*newestTransitUs_ - shortest) / 1000;
}

std::optional<std::int64_t> BandwidthEstimator::receivedBps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  // A receiver that reads its socket late stamps a backlog of packets as arriving at once; they cannot
  // have come faster than they were sent, so the longer of the two spans counts.
  const std::int64_t span = std::max(arrivals_.back().arrivalUs - arrivals_.front().arrivalUs,
                                     arrivals_.back().sendUs - arrivals_.front().sendUs);
  if (span < kMinReceivedSpanUs) return std::nullopt;
  std::int64_t bytes = 0;
  for (auto it = std::next(arrivals_.begin()); it != arrivals_.end(); ++it) bytes += it->sizeBytes;
  return bytes * 8 * 1'000'000 / span;
}

void BandwidthEstimator::updateDelayBased(std::int64_t nowMs) {
  const std::int64_t elapsedMs =
      std::clamp<std::int64_t>(nowMs - lastDelayUpdateMs_.value_or(nowMs), 0, kMaxUpdateStepMs);
  lastDelayUpdateMs_ = nowMs;
  if (idle_) return;
  std::optional<std::int64_t> received = receivedBps();
  if (received) *received += otherTrafficBps_;
  if (detector_.usage() != BandwidthUsage::normal || !calmSinceMs_) calmSinceMs_ = nowMs;
  switch (detector_.usage()) {
    case BandwidthUsage::overusing: {
      if (lastDecreaseMs_ && nowMs - *lastDecreaseMs_ < roundTripMs_) return;
      const double target = kBackOff * double(received.value_or(delayBased_));
      delayBased_ = clamp(std::min(delayBased_, std::int64_t(target)));
      if (received) convergedBps_ = double(*received);
      lastDecreaseMs_ = nowMs;
      state_ = RateState::hold;
      return;
    }
    case BandwidthUsage::underusing:
      state_ = RateState::hold;  // the queue drains: wait
      return;
    case BandwidthUsage::normal:
      break;
  }
  if (state_ != RateState::increase) {
    state_ = RateState::increase;
    return;
  }
  if (convergedBps_ && double(delayBased_) > kAheadOfReceived * *convergedBps_) convergedBps_.reset();
  double grown = double(delayBased_);
  if (convergedBps_) {
    grown += double(elapsedMs) * kPacketBits / double(roundTripMs_ + 100);
  } else {
    grown = std::max(grown * std::pow(kMultiplicativeGrowthPerSecond, double(elapsedMs) / 1000.0), grown + 1000.0);
  }
  if (received) {
    const double ceiling = kAheadOfReceived * double(*received) + double(kAheadMarginBps);
    const double quietCeiling = quietProbeAllowed(nowMs) ? double(settings_.startBps) : 0.0;
    grown = std::min(grown, std::max({ceiling, quietCeiling, double(delayBased_)}));
  }
  delayBased_ = clamp(std::int64_t(grown));
}

bool BandwidthEstimator::quietProbeAllowed(std::int64_t nowMs) const {
  return calmSinceMs_ && nowMs - *calmSinceMs_ >= kQuietProbeAfterMs && lastLossFraction_ < kLowLoss;
}

void BandwidthEstimator::countLoss(const std::vector<PacketFeedback>& packets, std::int64_t nowMs) {
  for (const PacketFeedback& packet : packets) {
    if (lossCountedFromSendUs_ && packet.sendTimeUs < *lossCountedFromSendUs_) continue;
    if (!intervalStartMs_) intervalStartMs_ = nowMs;
    ++intervalTotal_;
    if (!packet.arrivalTimeUs) ++intervalLost_;
  }
  if (!intervalStartMs_) return;
  if (intervalTotal_ < kLossIntervalPackets || nowMs - *intervalStartMs_ < kLossIntervalMs) return;
  updateLossBased(double(intervalLost_) / double(intervalTotal_), nowMs);
  intervalLost_ = intervalTotal_ = 0;
  intervalStartMs_ = nowMs;
}

void BandwidthEstimator::updateLossBased(double fraction, std::int64_t nowMs) {
  const std::int64_t elapsedMs =
      std::clamp<std::int64_t>(nowMs - lastLossUpdateMs_.value_or(nowMs), 0, kMaxUpdateStepMs);
  lastLossUpdateMs_ = nowMs;
  lastLossFraction_ = fraction;
  if (idle_) return;
  if (fraction < kLowLoss) {
    // Grows back towards the delay-based estimate, never past it.
    const double grown = double(lossBased_) * std::pow(kMultiplicativeGrowthPerSecond, double(elapsedMs) / 1000.0);
    lossBased_ = lossBased_ < delayBased_ ? std::min(delayBased_, std::int64_t(grown) + 1000) : delayBased_;
  } else if (fraction > kHighLoss) {
    if (lastLossDecreaseMs_ && nowMs - *lastLossDecreaseMs_ < kLossIntervalMs + roundTripMs_) return;
    lossBased_ = clamp(std::int64_t(double(estimateBps()) * (1.0 - 0.5 * fraction)));
    lastLossDecreaseMs_ = nowMs;
    if (transportFeedbackSeen_) startLossIntervalAfterDecrease(nowMs);
  }
  // Between the two: hold.
}

}  // namespace korventa
