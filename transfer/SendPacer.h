#pragma once
// Paces bulk data to a rate that changes over time (a token bucket): bytes may go while the bucket holds
// them; it fills at the current rate, up to a small burst. A rate of 0 means no limit. Pure; the caller
// gives the time.

#include <QtGlobal>

namespace korventa::transfer {

class SendPacer {
 public:
  static constexpr qint64 burstBytes = 256 * 1024;

  // Whether `bytes` may go now at `rateBps`; takes them from the bucket when they may.
  bool take(qint64 bytes, qint64 rateBps, qint64 nowMs);
  // How long until `bytes` may go at `rateBps` (0: now).
  qint64 waitMs(qint64 bytes, qint64 rateBps, qint64 nowMs);

 private:
  void refill(qint64 rateBps, qint64 nowMs);

  double tokens_ = burstBytes;
  qint64 lastMs_ = -1;
};

}  // namespace korventa::transfer
