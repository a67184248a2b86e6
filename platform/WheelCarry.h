#pragma once
// Scroll pixels as whole wheel steps, the same on every input backend: one step per `pixelsPerStep`
// pixels (100 px: browsers report about 100-120 px per notch of a mouse wheel); what does not make a
// whole step is carried into the next event of the same direction, a change of direction drops it; at
// most `maxStepsPerEvent` steps for one event, the rest of that event's amount is dropped.
// Steps keep the event's sense: positive wheel1 is towards the top, positive wheel2 towards the left.

#include <algorithm>
#include <cstdint>

namespace korventa {

class WheelCarry {
 public:
  explicit WheelCarry(int pixelsPerStep = 100, int maxStepsPerEvent = 50)
      : pixelsPerStep_(std::max(1, pixelsPerStep)), maxStepsPerEvent_(std::max(0, maxStepsPerEvent)) {}

  int vertical(std::int32_t wheel1) { return steps(carryVertical_, wheel1); }
  int horizontal(std::int32_t wheel2) { return steps(carryHorizontal_, wheel2); }

 private:
  int steps(std::int64_t& carry, std::int32_t pixels) const {
    if (pixels == 0) return 0;
    if ((carry > 0 && pixels < 0) || (carry < 0 && pixels > 0)) carry = 0;
    carry += pixels;
    const std::int64_t whole = carry / pixelsPerStep_;  // toward zero
    carry -= whole * pixelsPerStep_;
    return static_cast<int>(std::clamp<std::int64_t>(whole, -maxStepsPerEvent_, maxStepsPerEvent_));
  }

  int pixelsPerStep_;
  int maxStepsPerEvent_;
  std::int64_t carryVertical_ = 0;
  std::int64_t carryHorizontal_ = 0;
};

}  // namespace korventa
