#pragma once
// The playout-delay RTP header extension that Chromium and Firefox offer for received video: three
// bytes, the least and the most delay from a picture's arrival to its showing, 12 bits each in units
// of 10 ms. A receiver keeps the last values it got until others come. GStreamer has no element for
// it; this is one for a payloader's `add-extension`, written into every packet (so the first packet of
// each picture, which the receiver reads it from, and the retransmissions carry it too).

#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"
#include "stream/PlayoutDelayPolicy.h"

#include <gst/rtp/rtp.h>

#include <array>
#include <cstdint>
#include <optional>

namespace korventa {

class GstPlayoutDelayExtension {
 public:
  static constexpr const char* kUri = gstwebrtc::kPlayoutDelayUri;
  static constexpr int kUnitMs = 10;
  static constexpr int kLargestMs = 0xfff * kUnitMs;

  // A new extension (the caller owns the reference) that writes nothing until a delay is set.
  static GstRTPHeaderExtension* create();
  // What the packets carry from now on; nullopt: nothing. Any thread.
  static void setDelay(GstRTPHeaderExtension* extension, std::optional<PlayoutDelay> delay);
  // The three bytes for a delay, each bound rounded up to 10 ms and limited to what 12 bits hold.
  static std::array<std::uint8_t, 3> encode(PlayoutDelay delay);
};

}  // namespace korventa
