#pragma once
// A value that only goes up: events counted since the start.

namespace korventa::server {

class Counter {
 public:
  void add(double amount = 1) {
    if (amount > 0) value_ += amount;
  }
  double value() const { return value_; }

 private:
  double value_ = 0;
};

}  // namespace korventa::server
