/*
 * With a rate above 0, take() and waitMs() first credit the bytes earned since the last refill,
 * then compare the bucket with the request.
 */
#include "transfer/SendPacer.h"

#include <algorithm>
#include <cmath>

namespace korventa::transfer {

void SendPacer::refill(qint64 rateBps, qint64 nowMs) {
  if (lastMs_ >= 0 && nowMs > lastMs_) {
    tokens_ = std::min<double>(burstBytes, tokens_ + double(rateBps) / 8.0 * double(nowMs - lastMs_) / 1000.0);
  }
  lastMs_ = nowMs;
}

bool SendPacer::take(qint64 bytes, qint64 rateBps, qint64 nowMs) {
  if (rateBps <= 0) return true;
  refill(rateBps, nowMs);
  if (tokens_ < double(std::min(bytes, burstBytes))) return false;
  // A request above burstBytes passes on a full bucket and drives tokens_ negative; later sends
  // wait until that debt is refilled.
  tokens_ -= double(bytes);
  return true;
}

qint64 SendPacer::waitMs(qint64 bytes, qint64 rateBps, qint64 nowMs) {
  if (rateBps <= 0) return 0;
  refill(rateBps, nowMs);
  const double missing = double(std::min(bytes, burstBytes)) - tokens_;
  if (missing <= 0) return 0;
  return std::max<qint64>(1, qint64(std::ceil(missing * 8.0 * 1000.0 / double(rateBps))));
}

}  // namespace korventa::transfer
