/*
 * Remembers when each packet was last let through and refuses a repeat that comes too soon after
 * it.
 */
#include "stream/RetransmissionThrottle.h"

#include <iterator>

namespace korventa {

bool RetransmissionThrottle::allow(std::uint32_t ssrc, std::uint16_t seqnum, std::int64_t nowMs,
                                   std::int64_t resendAfterMs) {
  forgetOld(nowMs);
  const std::uint64_t key = (std::uint64_t(ssrc) << 16) | seqnum;
  const auto sent = lastSentMs_.find(key);
  if (sent != lastSentMs_.end() && nowMs - sent->second < resendAfterMs) {
    // The stored time stays, so refused requests do not prolong the wait.
    ++held_;
    return false;
  }
  lastSentMs_[key] = nowMs;
  return true;
}

void RetransmissionThrottle::forgetOld(std::int64_t nowMs) {
  // Scans the whole map at most once per 1000 ms.
  if (nowMs - lastForgetMs_ < kRememberMs / 5) return;
  lastForgetMs_ = nowMs;
  for (auto it = lastSentMs_.begin(); it != lastSentMs_.end();) {
    it = nowMs - it->second > kRememberMs ? lastSentMs_.erase(it) : std::next(it);
  }
}

}  // namespace korventa
