#pragma once
// How the link's estimate is shared between the video and what the data channels send (files). The
// estimate only learns from the video's own packets, so on a path that shows no trouble a file goes at
// whatever the channel carries. Once the path queues or loses (and for a while after), a file may use a
// share of the estimate — half while the picture moves, most of it while the screen stands still — and
// the encoder is always asked for the estimate less what the data channels actually sent, so a transfer
// slows down with the link instead of queueing the picture behind it. The sent bytes
// are counted from any thread; the rest runs under the adaptation's lock.

#include <atomic>
#include <cstdint>

namespace korventa {

class DataChannelShare {
 public:
  static constexpr double kMovingShare = 0.5;
  static constexpr double kStillShare = 0.85;
  // A path counts as troubled this long after it last queued by more than kQueueingMs or lost more than
  // kLossFraction.
  static constexpr std::int64_t kTroubleHoldMs = 10000;
  static constexpr std::int64_t kQueueingMs = 30;
  static constexpr double kLossFraction = 0.02;

  // Bytes a data channel handed on for sending. Any thread.
  void countSent(std::int64_t bytes) { sentBytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // The rate of the interval since the last update (called about once a second).
  void update(std::int64_t nowMs);
  std::int64_t rateBps() const { return rateBps_; }

  // The path's state at `nowMs` (about once a second).
  void notePath(std::int64_t queueingMs, double lossFraction, std::int64_t nowMs);
  bool troubled(std::int64_t nowMs) const { return troubleMs_ >= 0 && nowMs - troubleMs_ < kTroubleHoldMs; }

  // What the data channels may send now; 0: no limit (the path is not troubled).
  static std::int64_t budgetBps(std::int64_t estimateBps, bool idle, bool troubled);
  // The share of the estimate the data channels may use at most.
  static std::int64_t shareBps(std::int64_t estimateBps, bool idle);
  // What the video gets of the estimate while the data channels send `dataRateBps`.
  static std::int64_t videoEstimateBps(std::int64_t estimateBps, std::int64_t dataRateBps, bool idle);

 private:
  std::atomic<std::int64_t> sentBytes_{0};
  std::int64_t countedBytes_ = 0;
  std::int64_t lastUpdateMs_ = -1;
  std::int64_t rateBps_ = 0;
  std::int64_t troubleMs_ = -1;
};

}  // namespace korventa
