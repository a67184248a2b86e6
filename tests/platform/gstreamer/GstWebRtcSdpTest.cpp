// The webrtcbin backend's reading of a browser offer and its forms of answers and ICE server URLs.
#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"
#include "platform/gstreamer/GstWebRtcSdp.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace korventa::gstwebrtc {
namespace {

QString fixture(const char* name) {
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/data/") + QLatin1String(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

// An offer as Chromium makes it here: video recvonly (VP8 96, H.264 102/104/108/114/…) and a data channel.
QString chromiumOffer() { return fixture("chromium-offer.sdp"); }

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

TEST(GstWebRtcSdp, ChoosesH264InModeOneByProfileElseVp8WithTheOffersPayloadType) {
  const QString offer = chromiumOffer();
  struct Row {
    const char* name;
    QString sdp;
    std::optional<VideoChoice> expected;
  };
  const std::vector<Row> rows = {
      {"Chromium's offer: constrained baseline 108", offer, VideoChoice{0, "0", VideoCodec::h264, 108}},
      {"without 108: baseline 102 (104 and 114 are mode 0)", withoutPayloadTypes(offer, {"108"}),
       VideoChoice{0, "0", VideoCodec::h264, 102}},
      {"then main 116", withoutPayloadTypes(offer, {"108", "102"}), VideoChoice{0, "0", VideoCodec::h264, 116}},
      {"then high 4:4:4 41", withoutPayloadTypes(offer, {"108", "102", "116"}),
       VideoChoice{0, "0", VideoCodec::h264, 41}},
      {"then VP8 96", withoutPayloadTypes(offer, {"108", "102", "116", "41"}), VideoChoice{0, "0", VideoCodec::vp8, 96}},
      {"mode 0 H.264, VP9 and AV1 only", withoutPayloadTypes(offer, {"108", "102", "116", "41", "96"}), std::nullopt},
      {"H.264 without profile is baseline",
       QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\n"
                      "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1\r\n"),
       VideoChoice{0, "", VideoCodec::h264, 97}},
      {"an H.264 profile without constrained baseline (high 10) is not taken",
       QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 97 96\r\na=rtpmap:96 VP8/90000\r\n"
                      "a=rtpmap:97 H264/90000\r\na=fmtp:97 profile-level-id=6e001f;packetization-mode=1\r\n"),
       VideoChoice{0, "", VideoCodec::vp8, 96}},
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

TEST(GstWebRtcSdp, OffersAreMendedForWebrtcbinAndCandidatesFindTheirLine) {
  // aiortc: BUNDLE 0 1 with different ICE credentials in each section, and the older data channel form.
  const OfferPlan aiortc = planOffer(fixture("aiortc-offer.sdp"));
  EXPECT_EQ(aiortc.problem, OfferProblem::none);
  EXPECT_TRUE(aiortc.sdp.contains(QStringLiteral("a=group:BUNDLE 0 1\r\n")));
  EXPECT_TRUE(aiortc.bundled);
  EXPECT_EQ(aiortc.sdp.count(QStringLiteral("a=ice-ufrag:4mYO\r\n")), 2) << "the tag's credentials in both";
  EXPECT_EQ(aiortc.sdp.count(QStringLiteral("a=ice-pwd:6pI3AIPtJUhwW2TP126x4e\r\n")), 2);
  EXPECT_FALSE(aiortc.sdp.contains(QStringLiteral("wwnj")));
  EXPECT_EQ(aiortc.sdp.count(QStringLiteral("a=candidate:")), 1) << "the data channel's own candidate is gone";
  EXPECT_TRUE(aiortc.sdp.contains(QStringLiteral("\r\nm=application 38949 UDP/DTLS/SCTP webrtc-datachannel\r\n")));
  EXPECT_TRUE(aiortc.sdp.contains(QStringLiteral("\r\na=sctp-port:5000\r\n")));
  EXPECT_FALSE(aiortc.sdp.contains(QStringLiteral("a=sctpmap")));
  EXPECT_EQ(aiortc.bundledOnto, QList<int>{1});
  EXPECT_EQ(aiortc.legacyDataChannels, QList<int>{1});
  EXPECT_EQ(aiortc.video, (VideoChoice{0, "0", VideoCodec::h264, 101}));

  // The answer goes back in the form the offerer used.
  const QString answer = QStringLiteral(
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 101\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n");
  EXPECT_EQ(answerInOfferersForm(answer, aiortc),
            QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 101\r\na=mid:0\r\n"
                           "m=application 9 DTLS/SCTP 5000\r\na=mid:1\r\na=sctpmap:5000 webrtc-datachannel 65535\r\n"));

  // Firefox: one set of credentials, BUNDLE kept; the data channel's own candidates are not needed.
  const QString firefoxOffer = fixture("firefox-offer.sdp");
  const OfferPlan firefox = planOffer(firefoxOffer);
  EXPECT_EQ(firefox.sdp, firefoxOffer);
  EXPECT_EQ(firefox.bundledOnto, QList<int>{1});
  EXPECT_EQ(answerInOfferersForm(answer, firefox), answer);
  struct Row {
    int index;
    std::optional<QString> mid;
    std::optional<int> mline;
  };
  const std::vector<Row> rows = {{0, "0", 0}, {1, "1", std::nullopt}, {0, "1", std::nullopt}, {1, "0", 0},
                                 {0, std::nullopt, 0}, {5, std::nullopt, std::nullopt}, {0, "7", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    EXPECT_EQ(candidateMediaLine(firefox, row.index, row.mid), row.mline);
  }
  const OfferPlan unbundled = planOffer(fixture("firefox-no-bundle-offer.sdp"));
  EXPECT_FALSE(unbundled.bundled);
  EXPECT_EQ(candidateMediaLine(unbundled, 1, QStringLiteral("1")), 1) << "unbundled: its own transport";

  // Main profile: given to webrtcbin as constrained baseline, answered with the offer's own line.
  const OfferPlan main = planOffer(fixture("chromium-h264-4d001f-offer.sdp"));
  EXPECT_TRUE(main.sdp.contains(QStringLiteral("a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n")));
  EXPECT_EQ(main.offeredFmtp, QStringLiteral("a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"));
  EXPECT_EQ(answerInOfferersForm(QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 116\r\na=fmtp:116 packetization-mode=1;profile-level-id=42e01f\r\n"), main),
            QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 116\r\na=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"));
  EXPECT_TRUE(planOffer(chromiumOffer()).offeredFmtp.isEmpty()) << "constrained baseline stays as it is";

  // Refused before webrtcbin sees them.
  const OfferPlan vp9 = planOffer(fixture("chromium-vp9-offer.sdp"));
  EXPECT_EQ(vp9.problem, OfferProblem::unsupportedVideo);
  EXPECT_FALSE(vp9.problemDetail.isEmpty());
  EXPECT_EQ(planOffer(QStringLiteral("v=0\r\ns=-\r\n")).problem, OfferProblem::noMedia);
  // Only data channel: answered, nothing sent.
  const OfferPlan dataOnly = planOffer(fixture("firefox-data-only-offer.sdp"));
  EXPECT_EQ(dataOnly.problem, OfferProblem::none);
  EXPECT_FALSE(dataOnly.video.has_value());
}

TEST(GstWebRtcSdp, MdnsHostNamesAreLeftOutOfOffersAndCandidates) {
  struct Row {
    const char* candidate;
    bool mdns;
  };
  const std::vector<Row> rows = {
      {"candidate:1018265762 1 udp 2113937151 cbf71eff-221c-492b-84fc-523a25c2e174.local 53284 typ host generation 0 "
       "network-cost 999", true},
      {"candidate:0 1 UDP 2122252543 f37d6ad3-f666-4cdd-b7a5-ff506b44ba3a.local 39538 typ host", true},
      {"candidate:1 1 TCP 2105524479 f37d6ad3-f666-4cdd-b7a5-ff506b44ba3a.local 9 typ host tcptype active", true},
      {"a=candidate:0 1 UDP 2122187007 9AB7EEA5-5E11-4936-83B3-0675F10D3608.LOCAL 60691 typ host", true},
      {"candidate:1 1 UDP 2015363327 10.77.0.1 53501 typ host", false},
      {"candidate:2 1 udp 2122262783 fd00::1 50000 typ host", false},
      {"candidate:3 1 udp 1686052607 203.0.113.5 50000 typ srflx raddr 5ad0.local rport 50000", false},
      {"candidate:4 1 udp 2113937151 printer.local.example.org 53284 typ host", false},
      {"candidate:5 1 udp 2113937151 host.localdomain 53284 typ host", false},
      {"candidate:6 1 udp 2113937151 .local 53284 typ host", false},
      {"candidate:7 1 udp", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.candidate);
    EXPECT_EQ(hasMdnsAddress(QString::fromLatin1(row.candidate)), row.mdns);
  }

  // Offers that carry their candidates: the mDNS ones are counted and left out, nothing else changes.
  for (const char* name : {"chromium-complete-offer.sdp", "firefox-complete-offer.sdp"}) {
    SCOPED_TRACE(name);
    const QString offer = fixture(name);
    const OfferPlan plan = planOffer(offer);
    EXPECT_EQ(plan.problem, OfferProblem::none);
    EXPECT_EQ(plan.mdnsCandidates, offer.count(QStringLiteral("a=candidate:")));
    EXPECT_GT(plan.mdnsCandidates, 0);
    EXPECT_FALSE(plan.sdp.contains(QStringLiteral("a=candidate:")));
    QString withoutCandidates = offer;
    withoutCandidates.remove(QRegularExpression(QStringLiteral("a=candidate:[^\\r\\n]*\\r\\n")));
    EXPECT_EQ(plan.sdp, planOffer(withoutCandidates).sdp);
  }
  const OfferPlan aiortc = planOffer(fixture("aiortc-offer.sdp"));
  EXPECT_EQ(aiortc.mdnsCandidates, 0);
  EXPECT_EQ(aiortc.sdp.count(QStringLiteral("a=candidate:")), 1) << "a candidate with an address stays";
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

TEST(GstWebRtcSdp, CodecPreferencesCarryThePayloadTypeFeedbackAndTheOfferedExtensions) {
  const QByteArray feedback = ",rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
  const QByteArray transportCc =
      ",rtcp-fb-transport-cc=(boolean)true,extmap-3=(string)"
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  const QByteArray playoutDelay = ",extmap-12=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Case {
    VideoCodec codec;
    int payloadType;
    std::optional<int> transportCc;
    std::optional<int> playoutDelay;
    QByteArray caps;
  };
  const std::vector<Case> cases{
      {VideoCodec::h264, 102, 3, 12,
       "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,packetization-mode=(string)1" +
           feedback + transportCc + playoutDelay},
      {VideoCodec::vp8, 96, std::nullopt, std::nullopt,
       "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96" + feedback},
      {VideoCodec::vp8, 120, std::nullopt, 12,
       "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=120" + feedback + playoutDelay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codecPreferences(c.codec, c.payloadType, c.transportCc, c.playoutDelay), c.caps) << c.caps.constData();
  }
}

}  // namespace
}  // namespace korventa::gstwebrtc
