#pragma once
// The WebRTC backend on GStreamer's webrtcbin.

#include "platform/WebRtc.h"

namespace korventa {

// The process's one factory on GStreamer's webrtcbin, made on first use and kept for the process's life.
WebRtcFactory& sharedGstWebRtcFactory();

}  // namespace korventa
