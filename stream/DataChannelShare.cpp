/*
 * Turns the running sent-byte count into a rate at each update, remembers when the path last
 * showed trouble, and splits an estimate between data and video from the arguments alone.
 */
#include "stream/DataChannelShare.h"

#include <algorithm>

namespace korventa {

void DataChannelShare::update(std::int64_t nowMs) {
  const std::int64_t sent = sentBytes_.load(std::memory_order_relaxed);
  if (lastUpdateMs_ >= 0 && nowMs > lastUpdateMs_) {
    // Bytes over milliseconds, as bits per second: 125000 bytes in 1000 ms give 1000000.
    rateBps_ = (sent - countedBytes_) * 8 * 1000 / (nowMs - lastUpdateMs_);
  }
  countedBytes_ = sent;
  lastUpdateMs_ = nowMs;
}

void DataChannelShare::notePath(std::int64_t queueingMs, double lossFraction, std::int64_t nowMs) {
  if (queueingMs > kQueueingMs || lossFraction > kLossFraction) troubleMs_ = nowMs;
}

std::int64_t DataChannelShare::shareBps(std::int64_t estimateBps, bool idle) {
  return static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(estimateBps, 0)) *
                                   (idle ? kStillShare : kMovingShare));
}

std::int64_t DataChannelShare::budgetBps(std::int64_t estimateBps, bool idle, bool troubled) {
  if (!troubled) return 0;
  // At least 1, since 0 would lift the limit.
  return std::max<std::int64_t>(shareBps(estimateBps, idle), 1);
}

std::int64_t DataChannelShare::videoEstimateBps(std::int64_t estimateBps, std::int64_t dataRateBps, bool idle) {
  // At 1000000 moving, 700000 of data takes only 500000 off.
  return estimateBps - std::clamp<std::int64_t>(dataRateBps, 0, shareBps(estimateBps, idle));
}

}  // namespace korventa
