#pragma once
// Drops images to hold a frame-rate cap. Each image earns the share of a frame interval since the one
// before; an image that finds a whole image's credit passes. Credit carried over (up to two images)
// lets a cap between two fractions of the capture rate pass its own rate — 24 of 30 images a second at
// a 24 fps cap, not every other one — and an image a few milliseconds early for the cap still passes,
// since capture and timestamps jitter. Plain C++; one thread at a time.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace korventa {

class FrameRateCap {
 public:
  static constexpr std::int64_t kToleranceNs = 5'000'000;
  static constexpr double kMaxCredit = 2.0;

  // 0 or less: no cap.
  void setMinIntervalNs(std::int64_t intervalNs) { intervalNs_ = intervalNs; }

  // Whether the image stamped `timestampNs` (monotonic, nanoseconds) goes on.
  bool pass(std::int64_t timestampNs) {
    if (lastNs_ && timestampNs > *lastNs_ && intervalNs_ > 0) {
      credit_ = std::min(kMaxCredit, credit_ + double(timestampNs - *lastNs_) / double(intervalNs_));
    }
    lastNs_ = timestampNs;
    if (intervalNs_ <= 0) {
      credit_ = kMaxCredit;
      return true;
    }
    if (credit_ < 1.0 - double(kToleranceNs) / double(intervalNs_)) return false;
    credit_ -= 1.0;
    return true;
  }

 private:
  std::int64_t intervalNs_ = 0;
  std::optional<std::int64_t> lastNs_;
  double credit_ = kMaxCredit;
};

}  // namespace korventa
