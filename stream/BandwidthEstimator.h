#pragma once
// The sender's estimate of what the path to the receiver carries, from the receiver's feedback:
// a delay-based part (DelayTrendDetector plus an additive-increase/multiplicative-decrease rate
// control: back off to 0.85 × the rate that arrived when the path queues up) and a loss-based part
// (less than 2 % lost: grow; 2–10 %: hold; more than 10 %: cut by half the loss). The estimate is the
// smaller of the two, and never above a receiver's own estimate (REMB) when one came. After the Google
// congestion control draft (draft-ietf-rmcat-gcc).
//
// The delay-based part grows to at most 1.5 × what arrives. A sender that uses only part of it (a
// quiet screen) would never show that the path carries more, and webrtcbin 1.22 has no padding or
// probe packets to show it with: after two seconds without queueing and with less than 2 % loss, the
// estimate may grow at its usual pace up to the start rate regardless. The path's queueing (the delay
// trend of what does arrive) stops it as usual.
//
// Per-packet feedback (transport-wide congestion control) drives both parts; without it, loss
// fractions from receiver reports drive the loss part alone. After an outage (no feedback for a second)
// the estimate is kept and measuring starts afresh. While the sender is idle (a still
// screen sends a picture a second) the estimate is held: a trickle of traffic says nothing about
// the path. After any decrease, loss is counted only for packets sent after it: a full queue at the
// bottleneck reports the loss of what was sent at the old rate for a round trip and a queue's length
// more, and cutting again for each of those reports took the estimate far below the new link rate
// within a second (bench/results/2026-12-30-link.md). Plain C++: the caller passes the time.

#include "stream/DelayTrendDetector.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace korventa {

struct PacketFeedback {
  std::int64_t sendTimeUs = 0;                 // sender clock
  std::optional<std::int64_t> arrivalTimeUs;   // receiver clock; none when the packet was lost
  int sizeBytes = 0;
};

class BandwidthEstimator {
 public:
  struct Settings {
    std::int64_t startBps = 1'000'000;
    std::int64_t minBps = 100'000;
    std::int64_t maxBps = 8'000'000;
  };

  BandwidthEstimator() : BandwidthEstimator(Settings{}) {}
  explicit BandwidthEstimator(Settings settings);

  // One batch of transport feedback, in sending order.
  void onTransportFeedback(const std::vector<PacketFeedback>& packets, std::int64_t nowMs);
  // A receiver report's fraction lost (0..1) when no transport feedback comes.
  void onReceiverReport(double fractionLost, std::int64_t nowMs);
  // The receiver's own estimate (REMB): a ceiling.
  void onReceiverEstimate(std::int64_t bps, std::int64_t nowMs);
  void onRoundTrip(std::int64_t roundTripMs);
  // Idle: the sender sends (almost) nothing; the estimate is held until it sends again.
  void setIdle(bool idle, std::int64_t nowMs);
  // What else this side sends on the same path (a file on a data channel), per second: the feedback sees
  // only the video's packets, so this is added to what arrives where the estimate is measured against it
  // (the back-off and the ceiling of growth). Otherwise a file would hold the estimate below the video's
  // share of it, and every back-off would take it lower.
  void setOtherTrafficBps(std::int64_t bps) { otherTrafficBps_ = std::max<std::int64_t>(bps, 0); }

  std::int64_t estimateBps() const;
  std::int64_t delayBasedBps() const { return delayBased_; }
  std::int64_t lossBasedBps() const { return lossBased_; }
  // What arrived at the receiver over the last half second of feedback; none until enough came.
  std::optional<std::int64_t> receivedBps() const;
  BandwidthUsage usage() const { return detector_.usage(); }
  // The loss fraction of the last loss interval (0..1).
  double lossFraction() const { return lastLossFraction_; }
  // How much longer than the shortest of the last half minute the newest packet took from sending to
  // arriving (both clocks' offset cancels out): the queue it waited in. None before any arrival.
  std::optional<std::int64_t> queueingDelayMs() const;

 private:
  void recordArrivals(const std::vector<PacketFeedback>& packets);
  void recordTransit(std::int64_t arrivalUs, std::int64_t transitUs);
  void updateDelayBased(std::int64_t nowMs);
  void countLoss(const std::vector<PacketFeedback>& packets, std::int64_t nowMs);
  void startLossIntervalAfterDecrease(std::int64_t nowMs);
  void updateLossBased(double fraction, std::int64_t nowMs);
  std::int64_t clamp(std::int64_t bps) const;
  bool quietProbeAllowed(std::int64_t nowMs) const;

  enum class RateState { hold, increase, decrease };

  Settings settings_;
  DelayTrendDetector detector_;
  std::int64_t delayBased_;
  std::int64_t lossBased_;
  std::optional<std::int64_t> receiverEstimate_;
  std::int64_t roundTripMs_ = 100;
  std::int64_t otherTrafficBps_ = 0;
  bool idle_ = false;
  bool transportFeedbackSeen_ = false;
  std::optional<std::int64_t> lastFeedbackMs_;

  RateState state_ = RateState::increase;
  std::optional<std::int64_t> lastDelayUpdateMs_;
  std::optional<std::int64_t> lastDecreaseMs_;
  std::optional<double> convergedBps_;  // the rate that arrived at the last back-off
  std::optional<std::int64_t> calmSinceMs_;  // since when the path shows no queueing

  struct Arrival {
    std::int64_t sendUs;
    std::int64_t arrivalUs;
    int sizeBytes;
  };
  std::deque<Arrival> arrivals_;
  // The shortest sending-to-arrival time per 5 s of arrivals, for the last half minute.
  struct ShortestTransit {
    std::int64_t fromArrivalUs;
    std::int64_t transitUs;
  };
  std::deque<ShortestTransit> shortestTransits_;
  std::optional<std::int64_t> newestTransitUs_;

  int intervalLost_ = 0;
  int intervalTotal_ = 0;
  std::optional<std::int64_t> intervalStartMs_;
  std::optional<std::int64_t> lastLossUpdateMs_;
  std::optional<std::int64_t> lastLossDecreaseMs_;
  double lastLossFraction_ = 0;
  // The shortest time seen from sending the newest packet of a report to receiving the report, sender
  // clock against the caller's (any fixed offset between the two included).
  std::optional<std::int64_t> shortestReportLagUs_;
  // Loss counts only for packets sent from here on: those sent before the last decrease were sent at
  // the rate that was already cut.
  std::optional<std::int64_t> lossCountedFromSendUs_;
};

}  // namespace korventa
