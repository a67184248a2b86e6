#pragma once
// Wrong security codes from one kind of source (client addresses, or supporter accounts): after a few
// free tries each wrong code makes the source wait longer before its next one, and too many within a
// window lock the source for a while. Only the source is slowed or locked, never the device it tried.

#include "server/FailureLimiter.h"
#include "server/MonotonicClock.h"

#include <QString>

#include <chrono>

namespace korventa::server {

struct GuessLimits {
  int freeFailures = 3;                            // wrong codes without a wait …
  std::chrono::milliseconds firstDelay{1'000};     // … then this wait, doubled after each further one …
  std::chrono::milliseconds maxDelay{60'000};      // … up to this
  std::chrono::milliseconds delayWindow{900'000};  // failures older than this no longer add to the wait
  int maxFailures = 10;                            // this many within `window` lock the source …
  std::chrono::milliseconds window{60'000};
  std::chrono::milliseconds lockout{300'000};      // … for this long
  int maxSlowFailures = 30;                        // and so do this many within the hours-long window
  std::chrono::milliseconds slowWindow{6 * 3'600'000};
  std::chrono::milliseconds slowLockout{3'600'000};
};

class GuessLimiter {
 public:
  explicit GuessLimiter(const GuessLimits& limits, MonotonicClock clock = systemMonotonicClock());

  // Milliseconds until `key` may try a code again: the longest of its wait and its locks; 0 when it may
  // try now.
  qint64 waitMs(const QString& key) const;
  // True when this failure locked the source.
  bool recordFailure(const QString& key);

  // The wait that follows the `failures`-th wrong code within the delay window.
  qint64 delayAfter(int failures) const;

 private:
  GuessLimits limits_;
  MonotonicClock clock_;
  FailureLimiter recent_;  // never locks: keeps the failures that count for the wait
  FailureLimiter fast_;
  FailureLimiter slow_;
};

}  // namespace korventa::server
