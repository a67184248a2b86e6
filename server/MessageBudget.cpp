/*
 * Refills the bucket without a timer: each call first turns the time since the previous one into
 * tokens.
 */
#include "server/MessageBudget.h"

#include <algorithm>

namespace korventa::server {

MessageBudget::MessageBudget(double burst, double perSecond, MonotonicClock clock)
    : burst_(burst), perMs_(perSecond / 1000.0), tokens_(burst), clock_(std::move(clock)) {
  last_ = clock_();
}

bool MessageBudget::take() {
  const qint64 now = clock_();
  // At 20 per second, 250 ms earn 5 tokens; idle time beyond a full burst earns nothing.
  tokens_ = std::min(burst_, tokens_ + static_cast<double>(now - last_) * perMs_);
  last_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

}  // namespace korventa::server
