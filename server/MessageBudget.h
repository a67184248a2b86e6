#pragma once
// A token bucket that bounds how many messages one connection may send: `burst` at once, refilled at
// `perSecond`. A connection that overdraws it is flooding.

#include "server/MonotonicClock.h"

namespace korventa::server {

class MessageBudget {
 public:
  MessageBudget(double burst, double perSecond, MonotonicClock clock = systemMonotonicClock());

  // Takes one token; false when none is left.
  bool take();

 private:
  double burst_;
  double perMs_;
  double tokens_;
  qint64 last_;
  MonotonicClock clock_;
};

}  // namespace korventa::server
