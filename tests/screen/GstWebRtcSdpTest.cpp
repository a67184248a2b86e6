// The webrtcbin backend's reading of a browser offer and its forms of answers and ICE server URLs.
#include "platform/gstreamer/GstWebRtcSdp.h"

#include <QFile>

#include <gtest/gtest.h>

namespace korventa::gstwebrtc {
namespace {

// An offer as Chromium makes it here: video recvonly (VP8 96, H.264 102/104/108/114/…) and a data channel.
QString chromiumOffer() {
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/data/chromium-offer.sdp"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

// The offer without the lines of the given payload types (rtpmap, fmtp, rtcp-fb) and without them on
// the m-line.
QString withoutPayloadTypes(QString sdp, const QStringList& types) {
  QStringList kept;
  for (const QString& line : sdp.split(QStringLiteral("\r\n"))) {
    bool drop = false;
    for (const QString& pt : types) {
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        if (line.startsWith(QLatin1String(prefix) + pt + QLatin1Char(' '))) drop = true;
      }
    }
    if (drop) continue;
    if (line.startsWith(QLatin1String("m=video"))) {
      QStringList parts = line.split(QLatin1Char(' '));
      for (const QString& pt : types) parts.removeAll(pt);
      kept << parts.join(QLatin1Char(' '));
    } else {
      kept << line;
    }
  }
  return kept.join(QStringLiteral("\r\n"));
}

TEST(GstWebRtcSdp, ChoosesConstrainedBaselineH264ElseVp8WithTheOffersPayloadType) {
  const QString offer = chromiumOffer();
  struct Row {
    const char* name;
    QString sdp;
    std::optional<VideoChoice> expected;
  };
  const std::vector<Row> rows = {
      {"Chromium's offer", offer, VideoChoice{0, "0", VideoCodec::h264, 108}},
      {"without 108: 102 is plain baseline, 114 mode 0", withoutPayloadTypes(offer, {"108"}),
       VideoChoice{0, "0", VideoCodec::vp8, 96}},
      {"no H.264, VP8 elsewhere", withoutPayloadTypes(offer, {"108", "96"}), std::nullopt},
      {"audio only", QStringLiteral("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"),
       std::nullopt},
      {"video second, lower-case names, no mid",
       QStringLiteral("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n"
                      "m=video 9 UDP/TLS/RTP/SAVPF 120 121\r\na=rtpmap:120 vp8/90000\r\na=rtpmap:121 h264/90000\r\n"
                      "a=fmtp:121 profile-level-id=42c01f;packetization-mode=1\r\n"),
       VideoChoice{1, "", VideoCodec::h264, 121}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chooseVideo(row.sdp), row.expected);
  }
}

TEST(GstWebRtcSdp, MediaIdsAndStreamIdInTheAnswer) {
  EXPECT_EQ(mediaIds(chromiumOffer()), (QStringList{"0", "1"}));

  const QString answer = QStringLiteral(
      "v=0\r\na=group:BUNDLE 0 1\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n");
  const QString marked = withMediaStreamId(answer, QStringLiteral("0"), QStringLiteral("korventa-screen"),
                                           QStringLiteral("screen0"));
  EXPECT_EQ(marked, QStringLiteral("v=0\r\na=group:BUNDLE 0 1\r\nm=video 9 UDP/TLS/RTP/SAVPF 108\r\na=mid:0\r\n"
                                   "a=msid:korventa-screen screen0\r\na=sendonly\r\n"
                                   "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n"));
  EXPECT_EQ(withMediaStreamId(marked, QStringLiteral("0"), QStringLiteral("other"), QStringLiteral("t")), marked)
      << "a section that has an msid keeps it";
  EXPECT_EQ(withMediaStreamId(answer, QStringLiteral("7"), QStringLiteral("s"), QStringLiteral("t")), answer);
}

TEST(GstWebRtcSdp, IceServerUrlsInWebrtcbinsForm) {
  struct Row {
    QString url;
    std::optional<QString> username;
    std::optional<QString> credential;
    std::optional<QString> stun;
    std::optional<QString> turn;
  };
  const std::vector<Row> rows = {
      {"stun:stun.example.org:3478", {}, {}, "stun://stun.example.org:3478", {}},
      {"stun:127.0.0.1:3478?transport=udp", {}, {}, "stun://127.0.0.1:3478", {}},
      {"turn:127.0.0.1:3478", "user", "secret", {}, "turn://user:secret@127.0.0.1:3478"},
      {"turn:relay.example.org:443?transport=tcp", "a@b", "p:w/d%x y", {},
       "turn://a%40b:p%3Aw%2Fd%25x%20y@relay.example.org:443?transport=tcp"},
      {"turns:relay.example.org:5349", "u", "c", {}, "turns://u:c@relay.example.org:5349"},
      {"turn:relay.example.org:3478", {}, {}, {}, {}},
      {"", {}, {}, {}, {}},
      {"https://example.org", "u", "c", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url.toStdString());
    EXPECT_EQ(gstStunUrl(row.url), row.stun);
    EXPECT_EQ(gstTurnUrl(row.url, row.username, row.credential), row.turn);
  }
}

}  // namespace
}  // namespace korventa::gstwebrtc
