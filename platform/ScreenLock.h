#pragma once
// Whether the person's screen is locked (the desktop's lock screen is up). While it is, the picture shows
// the lock screen and nothing the supporter may act on.

#include <functional>

namespace korventa {

class ScreenLock {
 public:
  virtual ~ScreenLock() = default;

  virtual bool locked() const = 0;
  // Called on the main thread when the screen locks (true) or unlocks (false).
  std::function<void(bool locked)> onLockedChanged;
};

}  // namespace korventa
