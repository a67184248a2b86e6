#pragma once
// Which sent packets the retransmitter can still send again. It keeps packets by RTP time: those
// whose timestamp is within the history's length of the newest one (as GStreamer's rtprtxsend trims
// its queue). A request for a packet beyond that can never be served, and every picture after the
// lost one waits for it at the receiver: only a keyframe helps then. Plain C++.

#include <cstdint>
#include <deque>

namespace korventa {

class SentPacketHistory {
 public:
  // Each packet as it goes to the retransmitter, in sending order.
  void record(std::uint16_t seqnum, std::uint32_t rtpTimestamp);
  // Whether `seqnum` is still within `historyTicks` (RTP clock) of the newest packet; false for a
  // packet this has not seen (older than it remembers, or not sent).
  bool holds(std::uint16_t seqnum, std::uint32_t historyTicks) const;
  // Whether `seqnum` was sent before `other` (sequence numbers wrap).
  static bool before(std::uint16_t seqnum, std::uint16_t other) { return std::int16_t(seqnum - other) < 0; }
  std::uint16_t newestSeqnum() const { return packets_.empty() ? 0 : packets_.back().seqnum; }

 private:
  struct Packet {
    std::uint16_t seqnum;
    std::uint32_t rtpTimestamp;
  };
  // Remembered for this long in RTP time (90 kHz: 4 s), past the longest history.
  static constexpr std::uint32_t kRememberTicks = 4 * 90'000;
  std::deque<Packet> packets_;
};

}  // namespace korventa
