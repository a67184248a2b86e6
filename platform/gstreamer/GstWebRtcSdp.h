#pragma once
// Reading a browser's offer and writing the answer and ICE server URLs the way webrtcbin needs them.
// Plain text functions, no GStreamer calls.

#include "platform/WebRtc.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korventa::gstwebrtc {

enum class VideoCodec { h264, vp8 };

// The codec sent on the offer's first video line. H.264 in packetization mode 1 comes first (x264 holds
// 1080p at 30 frames a second on two cores): constrained baseline is what is encoded, and its stream is
// also a valid baseline, main and (constrained) high stream, so those profiles are taken in that order.
// Then VP8. VP9 is not sent: vp9enc does not hold the frame rate at 1080p on such machines.
struct VideoChoice {
  int mlineIndex = -1;
  QString mid;
  VideoCodec codec = VideoCodec::vp8;
  int payloadType = -1;  // the offer's payload type, reused for what is sent

  friend bool operator==(const VideoChoice&, const VideoChoice&) = default;
};

// nullopt when the offer has no video line or none of the two codecs.
std::optional<VideoChoice> chooseVideo(const QString& offerSdp);

// Why an offer is not answered.
enum class OfferProblem { none, noMedia, unsupportedVideo };

// An offer as webrtcbin 1.22 is given it, and what the answer will do with its sections.
struct OfferPlan {
  // The offer with these mends (each one keeps the answer valid for the offerer):
  // - BUNDLE members whose ICE user fragment or password differ from the tagged (first) member's
  //   (JSEP's "balanced" policy; webrtcbin refuses such a group) get the tag's credentials and lose
  //   their candidates: bundled, they use the tag's transport and never their own;
  // - a data channel section in the older form ("DTLS/SCTP 5000" with "a=sctpmap") is given in the
  //   current form ("UDP/DTLS/SCTP webrtc-datachannel" with "a=sctp-port");
  // - a chosen H.264 format of another profile is given as constrained baseline (what is sent, and
  //   valid in those profiles): webrtcbin answers only a format of the sent profile;
  // - candidates whose address is an mDNS name are left out (see hasMdnsAddress).
  QString sdp;
  QStringList mids;  // "a=mid" of every media line ("" where a line has none)
  bool bundled = false;  // the offer has a BUNDLE group: the answer bundles, else every line has its own transport
  // Media lines bundled onto another line's transport: their candidates are not needed.
  QList<int> bundledOnto;
  // What the answer gives back in the offerer's terms: the older data channel form's media lines, and
  // the chosen H.264 format's fmtp line as offered ("" when it was not changed).
  QList<int> legacyDataChannels;
  QString offeredFmtp;
  // Candidates in the offer whose address is an mDNS name: left out (see hasMdnsAddress).
  int mdnsCandidates = 0;
  std::optional<VideoChoice> video;  // nullopt: nothing is sent
  OfferProblem problem = OfferProblem::none;
  QString problemDetail;  // one line for the log; holds no SDP text
};

OfferPlan planOffer(const QString& offerSdp);

// The answer with the sections of `plan.legacyDataChannels` in the older data channel form.
QString answerInOfferersForm(const QString& answerSdp, const OfferPlan& plan);

// The media line a remote candidate belongs to: the line of its mid when it names one of the offer's,
// else its index. nullopt when that line is bundled onto another one (its transport is never used).
std::optional<int> candidateMediaLine(const OfferPlan& plan, int sdpMLineIndex, const std::optional<QString>& sdpMid);

// Whether a candidate ("candidate:…" or "a=candidate:…") gives its address as an mDNS host name
// ("<uuid>.local"), as browsers do to hide their host addresses. Such names are not resolved: webrtcbin
// would hand them to the system's resolver, which asks the unicast DNS server (the name leaves the local
// link, and the lookup fails or takes seconds); no mDNS resolver can be relied on without a daemon. The
// connection comes through the peer-reflexive candidate that the peer's checks to our candidates reveal.
bool hasMdnsAddress(const QString& candidate);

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
