/*
 * Keeps sent packets in order, trims them by RTP age, and finds one by its distance from the
 * oldest.
 */
#include "stream/SentPacketHistory.h"

namespace korventa {

void SentPacketHistory::record(std::uint16_t seqnum, std::uint32_t rtpTimestamp) {
  packets_.push_back({seqnum, rtpTimestamp});
  // The signed difference keeps the age right when the timestamp wraps.
  while (packets_.size() > 1 && std::int32_t(rtpTimestamp - packets_.front().rtpTimestamp) > std::int32_t(kRememberTicks)) {
    packets_.pop_front();
  }
}

bool SentPacketHistory::holds(std::uint16_t seqnum, std::uint32_t historyTicks) const {
  if (packets_.empty()) return false;
  const std::uint16_t oldest = packets_.front().seqnum;
  if (before(seqnum, oldest) || before(packets_.back().seqnum, seqnum)) return false;
  // Wraps too: oldest 65534 and seqnum 1 give index 3.
  const std::size_t index = std::uint16_t(seqnum - oldest);
  if (index >= packets_.size()) return false;
  const Packet& packet = packets_[index];
  if (packet.seqnum != seqnum) return false;  // not sent in order: do not guess
  return std::int32_t(packets_.back().rtpTimestamp - packet.rtpTimestamp) <= std::int32_t(historyTicks);
}

}  // namespace korventa
