#pragma once
// Helpers that let a test run the main-thread event loop until something has happened.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace korventa::test {

// Runs the event loop for a few milliseconds the way the application's loop runs: it blocks while idle,
// and blocking is when Qt flushes the requests it has queued for the X server (processEvents alone
// never blocks, so a window request made in a test could stay unsent).
inline void runLoopBriefly() {
  QEventLoop loop;
  QTimer::singleShot(std::chrono::milliseconds(2), &loop, &QEventLoop::quit);
  loop.exec();
}

// Processes events until `done` returns true or `timeout` has passed; returns the last value of `done`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  QDeadlineTimer deadline(timeout);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    runLoopBriefly();
  }
  return true;
}

// Processes events for the given time, for checks that something does NOT happen.
inline void pumpFor(std::chrono::milliseconds duration) {
  QDeadlineTimer deadline(duration);
  while (!deadline.hasExpired()) runLoopBriefly();
}

}  // namespace korventa::test
