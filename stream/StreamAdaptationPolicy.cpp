/*
 * Each update moves the size step first, then derives the bitrate from the estimate, and last the
 * frame rate from both. The size follows the raw estimate over time, while bitrate and frame rate
 * react at once.
 */
#include "stream/StreamAdaptationPolicy.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace korventa {

StreamAdaptationPolicy::StreamAdaptationPolicy(Settings settings) : settings_(settings) {
  current_ = {settings_.minBitrateBps, settings_.maxFramesPerSecond, kScaleSteps[0]};
}

int StreamAdaptationPolicy::framesPerSecondFor(std::int64_t bitrateBps, int scalePercent,
                                               std::optional<double> pictureBits) const {
  const double scale = scalePercent / 100.0;
  const double pixels = double(settings_.fullWidth) * settings_.fullHeight * scale * scale;
  double bitsPerFrame = std::max(1.0, pixels * settings_.bitsPerPixelAndFrame);
  // The smaller cost wins, so measured pictures can raise the frame rate but never lower it.
  if (pictureBits && *pictureBits > 0) bitsPerFrame = std::min(bitsPerFrame, *pictureBits * settings_.pictureHeadroom);
  // At full size the defaults give 1920 * 1080 * 0.025 = 51840 bits, so 900000 bps fits 17 frames.
  const int fits = int(std::floor(double(bitrateBps) / bitsPerFrame));
  return std::clamp(fits, settings_.minFramesPerSecond, settings_.maxFramesPerSecond);
}

void StreamAdaptationPolicy::moveSize(std::int64_t estimateBps, std::int64_t nowMs) {
  constexpr int lastStep = int(std::size(kScaleSteps)) - 1;
  if (estimateBps < settings_.lowEstimateBps) {
    highSinceMs_.reset();
    if (!lowSinceMs_) lowSinceMs_ = nowMs;
    if (nowMs - *lowSinceMs_ >= settings_.lowHoldMs && scaleStep_ < lastStep) {
      ++scaleStep_;
      lowSinceMs_ = nowMs;  // the next step waits as long again
    }
  } else if (estimateBps > settings_.highEstimateBps) {
    lowSinceMs_.reset();
    if (!highSinceMs_) highSinceMs_ = nowMs;
    if (nowMs - *highSinceMs_ >= settings_.highHoldMs && scaleStep_ > 0) {
      --scaleStep_;
      highSinceMs_ = nowMs;
    }
  } else {
    // An estimate between the limits, or equal to one, clears both timers: a hold must be unbroken
    // to count.
    lowSinceMs_.reset();
    highSinceMs_.reset();
  }
}

StreamSettings StreamAdaptationPolicy::update(std::int64_t estimateBps, std::int64_t nowMs,
                                              std::optional<double> pictureBits) {
  moveSize(estimateBps, nowMs);
  const auto forVideo = std::int64_t(double(estimateBps) * (1.0 - settings_.sharedWithRepair));
  // An estimate of 1000000 leaves 900000 by default; a very low one still yields the minimum
  // bitrate.
  current_.bitrateBps = std::clamp(forVideo, settings_.minBitrateBps, settings_.maxBitrateBps);
  current_.scalePercent = kScaleSteps[scaleStep_];
  current_.framesPerSecond = framesPerSecondFor(current_.bitrateBps, current_.scalePercent, pictureBits);
  return current_;
}

}  // namespace korventa
