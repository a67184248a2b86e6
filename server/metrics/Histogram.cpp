/*
 * Keeps a separate count for each bucket, so recording a value changes one slot, and adds the
 * slots up into running totals only when they are read.
 */
#include "server/metrics/Histogram.h"

#include <algorithm>
#include <cmath>

namespace korventa::server {

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  perBucket_.assign(bounds_.size() + 1, 0);
}

std::vector<double> Histogram::latencyBounds() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
}

void Histogram::observe(double value) {
  // One NaN added to the sum would leave it NaN for good.
  if (std::isnan(value)) return;
  // Finds the first bound not below the value: with bounds 1, 2.5 and 10, the value 2.5 gives
  // index 1 and 11 gives index 3, the extra last slot.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++perBucket_[static_cast<size_t>(bucket)];
  ++count_;
  sum_ += value;
}

std::vector<std::uint64_t> Histogram::cumulativeCounts() const {
  std::vector<std::uint64_t> out(perBucket_.size());
  std::uint64_t running = 0;
  for (size_t i = 0; i < perBucket_.size(); ++i) out[i] = running += perBucket_[i];
  return out;
}

}  // namespace korventa::server
