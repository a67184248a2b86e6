#pragma once
// Turns the bandwidth estimate into what the encoder is asked for: a bitrate with room left for
// retransmissions and feedback, the frame rate that bitrate can carry at the sent size, and the size.
// Screen text must stay readable, so the frame rate goes down first (images dropped before the
// encoder); the size goes down one step only after a long time at a very low estimate, and back up
// after a long time at a comfortable one (each size change costs a keyframe). Plain C++.

#include <cstdint>
#include <optional>

namespace korventa {

struct StreamSettings {
  std::int64_t bitrateBps = 0;
  int framesPerSecond = 0;
  int scalePercent = 100;  // of the full sent width and height

  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

class StreamAdaptationPolicy {
 public:
  struct Settings {
    int fullWidth = 1920;
    int fullHeight = 1080;
    int maxFramesPerSecond = 30;
    int minFramesPerSecond = 5;
    std::int64_t minBitrateBps = 100'000;
    std::int64_t maxBitrateBps = 8'000'000;
    double sharedWithRepair = 0.1;      // of the estimate kept for retransmissions and feedback
    double bitsPerPixelAndFrame = 0.025;  // screen content that moves at this rate stays sharp
    double pictureHeadroom = 1.25;        // measured pictures are planned this much larger
    std::int64_t lowEstimateBps = 300'000;   // below this for lowHoldMs: one size step down
    std::int64_t highEstimateBps = 700'000;  // above this for highHoldMs: one size step up
    std::int64_t lowHoldMs = 20'000;
    std::int64_t highHoldMs = 10'000;
  };

  StreamAdaptationPolicy() : StreamAdaptationPolicy(Settings{}) {}
  explicit StreamAdaptationPolicy(Settings settings);

  // Called whenever the estimate changes, and at least every second. `pictureBits`: what the encoder's
  // pictures between keyframes cost lately, when known. Content that costs less than the nominal rate
  // (bitsPerPixelAndFrame) allows more frames a second, with pictureHeadroom to spare; content that costs
  // more gets no fewer frames than the nominal rate gives (the encoder holds the bitrate).
  StreamSettings update(std::int64_t estimateBps, std::int64_t nowMs,
                        std::optional<double> pictureBits = std::nullopt);
  StreamSettings current() const { return current_; }
  // The sent size at 100 % changed (another display, or the full resolution asked for or given up).
  void setFullSize(int width, int height) {
    settings_.fullWidth = width;
    settings_.fullHeight = height;
  }

  static constexpr int kScaleSteps[] = {100, 75, 50};

 private:
  int framesPerSecondFor(std::int64_t bitrateBps, int scalePercent, std::optional<double> pictureBits) const;
  void moveSize(std::int64_t estimateBps, std::int64_t nowMs);

  Settings settings_;
  int scaleStep_ = 0;
  std::optional<std::int64_t> lowSinceMs_;
  std::optional<std::int64_t> highSinceMs_;
  StreamSettings current_;
};

}  // namespace korventa
