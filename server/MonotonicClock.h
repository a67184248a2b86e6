#pragma once
// The millisecond clock the server's limiters read; a function so that tests can drive time by hand.

#include <QElapsedTimer>

#include <functional>

namespace korventa::server {

using MonotonicClock = std::function<qint64()>;

// Milliseconds on the system's monotonic clock.
inline MonotonicClock systemMonotonicClock() {
  return [] {
    static const QElapsedTimer started = [] {
      QElapsedTimer t;
      t.start();
      return t;
    }();
    return started.elapsed();
  };
}

}  // namespace korventa::server
