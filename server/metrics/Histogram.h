#pragma once
// Observations (durations in seconds) counted into buckets with fixed upper bounds, with their count and
// sum, as Prometheus histograms keep them. A value goes into the first bucket whose bound it does not
// exceed; the last bucket (+Inf) takes every value.

#include <cstdint>
#include <vector>

namespace korventa::server {

class Histogram {
 public:
  // `upperBounds` ascending; +Inf is added.
  explicit Histogram(std::vector<double> upperBounds);

  // 0.1 ms to 10 s: what one step of the server takes, from a hash lookup to a slow disk.
  static std::vector<double> latencyBounds();

  void observe(double value);

  const std::vector<double>& upperBounds() const { return bounds_; }
  // Per bound, how many observations were at most that bound (cumulative); then the total for +Inf.
  std::vector<std::uint64_t> cumulativeCounts() const;
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> perBucket_;  // not cumulative; one more than bounds_ (+Inf)
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace korventa::server
