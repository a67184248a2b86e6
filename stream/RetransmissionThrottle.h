#pragma once
// Whether a packet the receiver asks for again is sent again now. A receiver repeats its request
// after about its own idea of a round trip (Chromium: every ~100 ms), whether or not the copy sent
// for the first request could have arrived. Behind a full queue at the bottleneck the copy needs a
// round trip and the queue's length: every further copy then only lengthens that queue and is lost
// in it too, until the history has let the packet go and the receiver asks for a keyframe
// (bench/results/2026-12-30-link.md). So a packet is sent again at most once per the path's queueing
// delay, as the sender measures it. Plain C++.

#include <cstdint>
#include <unordered_map>

namespace korventa {

class RetransmissionThrottle {
 public:
  // `resendAfterMs`: how long a copy sent now certainly stays on its way. True when this packet may go
  // out again now (and it counts as sent now).
  bool allow(std::uint32_t ssrc, std::uint16_t seqnum, std::int64_t nowMs, std::int64_t resendAfterMs);

  std::uint64_t held() const { return held_; }

 private:
  void forgetOld(std::int64_t nowMs);

  // Copies sent longer ago than this are forgotten: the history has let the packet go by then.
  static constexpr std::int64_t kRememberMs = 5000;

  std::unordered_map<std::uint64_t, std::int64_t> lastSentMs_;
  std::int64_t lastForgetMs_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace korventa
