#pragma once
// What the answer needs from the offer for feedback and repair: the offer's transport-wide congestion
// control extension ID (webrtcbin answers with the payloader's ID, so the payloader must use the
// offer's), and checks on an answer's video section. Plain text functions, no GStreamer calls.

#include "platform/gstreamer/GstWebRtcSdp.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace korventa::gstwebrtc {

inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The receiver's playout delay (platform/gstreamer/GstPlayoutDelayExtension.h).
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The lines of the media section with the given index (0 = the first "m=" line), without line ends.
QStringList mediaSection(const QString& sdp, int mlineIndex);

// The ID of the "a=extmap:<id>[/<direction>] <uri>" line of that section (or of the session part when
// the section has none); nullopt when the URI is not offered or the ID is not 1–14 (one-byte headers).
std::optional<int> extensionId(const QString& sdp, int mlineIndex, const QString& uri);

// The retransmission payload type that an "a=fmtp:<rtx> apt=<payloadType>" line of the section
// pairs with the payload type; nullopt when there is none.
std::optional<int> retransmissionPayloadType(const QString& sdp, int mlineIndex, int payloadType);

// The codec preferences given to the video transceiver, as caps: the codec with the offer's payload type
// (H.264 in packetization mode 1), NACK, PLI and FIR feedback, and the offer's transport-wide congestion
// control and playout delay extensions when it has them (the answer takes its extmap lines from these,
// as the payloader numbers the packets).
QByteArray codecPreferences(VideoCodec codec, int payloadType, std::optional<int> transportCcExtensionId,
                            std::optional<int> playoutDelayExtensionId);

}  // namespace korventa::gstwebrtc
