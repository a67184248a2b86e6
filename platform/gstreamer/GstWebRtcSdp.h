#pragma once
// Reading a browser's offer and writing the answer and ICE server URLs the way webrtcbin needs them.
// Plain text functions, no GStreamer calls.

#include "platform/WebRtc.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korventa::gstwebrtc {

enum class VideoCodec { h264, vp8 };

// The codec sent on the offer's first video line: H.264 constrained baseline in packetization mode 1
// when offered (it holds 1080p at 30 frames a second on two cores), else VP8.
struct VideoChoice {
  int mlineIndex = -1;
  QString mid;
  VideoCodec codec = VideoCodec::vp8;
  int payloadType = -1;  // the offer's payload type, reused for what is sent

  friend bool operator==(const VideoChoice&, const VideoChoice&) = default;
};

// nullopt when the offer has no video line or none of the two codecs.
std::optional<VideoChoice> chooseVideo(const QString& offerSdp);

// The "a=mid" of every media line in order (empty where a line has none).
QStringList mediaIds(const QString& sdp);

// The answer with "a=msid:<streamId> <trackId>" after "a=mid:<mid>" when that section has no msid yet.
QString withMediaStreamId(const QString& answerSdp, const QString& mid, const QString& streamId,
                          const QString& trackId);

// webrtcbin's forms of ICE server URLs: "stun://host:port" and "turn(s)://user:pass@host:port?…" with
// user name and credential percent-encoded. nullopt for any other scheme or a TURN URL without
// credentials.
std::optional<QString> gstStunUrl(const QString& url);
std::optional<QString> gstTurnUrl(const QString& url, const std::optional<QString>& username,
                                  const std::optional<QString>& credential);

}  // namespace korventa::gstwebrtc
