// Offers as supporter peers send them (captured from Chromium, Firefox ESR and aiortc, and shapes made
// from those), each given to a real webrtcbin through the backend: the offer is applied and its answer
// is made, re-parsed, taken back as local description and gathered for, or the offer is refused with
// the reason the window shows.
#include "platform/WebRtc.h"
#include "platform/gstreamer/GstWebRtcFactory.h"
#include "tests/support/EventLoop.h"

#include <QFile>
#include <QRegularExpression>

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

using namespace std::chrono_literals;

namespace korventa {
namespace {

QString fixture(const QString& name) {
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/data/") + name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
  return QString::fromUtf8(file.readAll());
}

class RecordingDelegate : public WebRtcPeerDelegate {
 public:
  void didGenerateIceCandidate(const WebRtcIceCandidate& candidate) override {
    std::lock_guard lock(mutex);
    candidateLines.insert(candidate.sdpMLineIndex);
  }
  void didChangeIceConnectionState(WebRtcIceConnectionState) override {}
  void didOpenDataChannel(std::shared_ptr<WebRtcDataChannel>) override {}

  std::set<int> lines() {
    std::lock_guard lock(mutex);
    return candidateLines;
  }

  std::mutex mutex;
  std::set<int> candidateLines;  // media lines that local candidates were gathered for
};

// One media section of the answer as GStreamer's SDP parser reads it.
struct AnswerSection {
  QString media;
  QString protocol;
  QString mid;
  QString direction;
  QStringList formats;
  QStringList rtpmaps;
  QStringList fmtps;
};

struct ParsedAnswer {
  bool readable = false;
  QString bundle;  // the BUNDLE group's members, "" when there is none
  std::vector<AnswerSection> sections;
};

ParsedAnswer parse(const QString& sdp) {
  ParsedAnswer parsed;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message) return parsed;
  parsed.readable = true;
  for (guint i = 0; i < gst_sdp_message_attributes_len(message); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_message_get_attribute(message, i);
    const QString value = QString::fromUtf8(attribute->value ? attribute->value : "");
    if (qstrcmp(attribute->key, "group") == 0 && value.startsWith(QLatin1String("BUNDLE"))) {
      parsed.bundle = value.mid(6).trimmed();
    }
  }
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    AnswerSection section;
    section.media = QString::fromUtf8(gst_sdp_media_get_media(media));
    section.protocol = QString::fromUtf8(gst_sdp_media_get_proto(media));
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      section.formats << QString::fromUtf8(gst_sdp_media_get_format(media, f));
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      const QByteArray key = attribute->key;
      const QString value = QString::fromUtf8(attribute->value ? attribute->value : "");
      if (key == "mid") section.mid = value;
      if (key == "rtpmap") section.rtpmaps << value;
      if (key == "fmtp") section.fmtps << value;
      if (key == "sendonly" || key == "recvonly" || key == "sendrecv" || key == "inactive") {
        section.direction = QString::fromUtf8(key);
      }
    }
    parsed.sections.push_back(section);
  }
  gst_sdp_message_free(message);
  return parsed;
}

std::set<QString> parameters(const QString& fmtp) {
  std::set<QString> set;
  for (const QString& parameter : fmtp.split(QLatin1Char(';'), Qt::SkipEmptyParts)) set.insert(parameter.trimmed());
  return set;
}

// profile_idc and whether constraint_set1 is set: what tells H.264 profiles apart (42e0 and 42c0 are
// both constrained baseline).
std::pair<uint, bool> h264Profile(const QString& fmtp) {
  for (const QString& parameter : parameters(fmtp)) {
    if (!parameter.startsWith(QLatin1String("profile-level-id="))) continue;
    const uint id = parameter.mid(17).toUInt(nullptr, 16);
    return {(id >> 16) & 0xff, ((id >> 8) & 0x40) != 0};
  }
  return {0x42, false};  // none given: baseline
}

QStringList offerMids(const QString& offer) {
  QStringList mids;
  for (const QString& line : offer.split(QRegularExpression(QStringLiteral("\r?\n")))) {
    if (line.startsWith(QLatin1String("m="))) mids << QString();
    if (line.startsWith(QLatin1String("a=mid:")) && !mids.isEmpty()) mids.last() = line.mid(6);
  }
  return mids;
}

QString offerProtocol(const QString& offer, int mline) {
  int index = -1;
  for (const QString& line : offer.split(QRegularExpression(QStringLiteral("\r?\n")))) {
    if (line.startsWith(QLatin1String("m=")) && ++index == mline) return line.section(QLatin1Char(' '), 2, 2);
  }
  return {};
}

// A small still image (the scaler brings it to the output size).
CapturedImage stillImage() {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(320 * 180 * 4, std::uint8_t(0x80));
  CapturedImage image;
  image.pixels = pixels->data();
  image.width = 320;
  image.height = 180;
  image.stride = 320 * 4;
  image.keepAlive = pixels;
  return image;
}

struct Outcome {
  std::optional<WebRtcError> refusal;
  std::optional<QString> answer;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Applies the offer to a fresh webrtcbin peer that has the screen's video track, answers it and sets
// the answer as local description, as the screen-sharing peer does.
Outcome offerToWebrtcbin(const QString& offer) {
  Outcome outcome;
  WebRtcFactory& factory = sharedGstWebRtcFactory();
  WebRtcConfiguration configuration;
  configuration.localAddresses = {QStringLiteral("127.0.0.1")};
  std::shared_ptr<WebRtcPeerConnection> pc = factory.createPeerConnection(configuration, outcome.delegate);
  EXPECT_TRUE(pc);
  if (!pc) return outcome;
  std::shared_ptr<WebRtcVideoSource> source = factory.createVideoSource();
  source->setOutputSize(QSize(320, 180));
  source->pushFrame(stillImage());
  pc->addVideoTrack(source, QStringLiteral("screen0"), {QStringLiteral("korventa-screen")});

  std::mutex mutex;
  bool applied = false;
  pc->setRemoteDescription(WebRtcSdpType::offer, offer, [&](std::optional<WebRtcError> error) {
    std::lock_guard lock(mutex);
    outcome.refusal = error;
    applied = true;
  });
  EXPECT_TRUE(test::waitUntil([&] { std::lock_guard lock(mutex); return applied; }, 10s));
  if (!outcome.refusal) {
    bool answered = false;
    pc->createAnswer([&](std::optional<QString> sdp) {
      std::lock_guard lock(mutex);
      outcome.answer = sdp;
      answered = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { std::lock_guard lock(mutex); return answered; }, 10s));
    if (outcome.answer) {
      pc->setLocalDescription(WebRtcSdpType::answer, *outcome.answer);
      test::waitUntil([&] { return !outcome.delegate->lines().empty(); }, 5s);
      test::pumpFor(300ms);  // candidates of further transports
    }
  }
  pc->close();
  test::pumpFor(50ms);
  return outcome;
}

TEST(GstWebRtcOffer, EveryOfferShapeIsAnsweredByWebrtcbinOrClearlyRefused) {
  struct Row {
    const char* file;
    // Expected answer: the video line's one payload type and encoding ("" when the offer has no video),
    // the answer's BUNDLE group, and the media lines local candidates are gathered for.
    QString videoFormat;
    QString encoding;
    QString bundle;
    std::set<int> candidateLines;
    std::optional<WebRtcError::Kind> refusal = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"chromium-offer.sdp", "108", "H264", "0 1", {0}},
      {"chromium-complete-offer.sdp", "108", "H264", "0 1", {0}},
      {"chromium-data-first-offer.sdp", "108", "H264", "0 1", {0}},
      {"chromium-data-only-offer.sdp", "", "", "0", {0}},
      {"chromium-h264-42001f-offer.sdp", "102", "H264", "0 1", {0}},
      {"chromium-h264-4d001f-offer.sdp", "116", "H264", "0 1", {0}},
      {"chromium-h264-f4001f-offer.sdp", "41", "H264", "0 1", {0}},
      {"constrained-high-offer.sdp", "116", "H264", "0 1", {0}},
      {"chromium-h264-mode0-offer.sdp", "", "", "", {}, WebRtcError::Kind::unsupportedVideo},
      {"chromium-vp9-offer.sdp", "", "", "", {}, WebRtcError::Kind::unsupportedVideo},
      {"firefox-offer.sdp", "120", "VP8", "0 1", {0}},
      {"firefox-complete-offer.sdp", "120", "VP8", "0 1", {0}},
      {"firefox-data-first-offer.sdp", "120", "VP8", "0 1", {0}},
      {"firefox-data-only-offer.sdp", "", "", "0", {0}},
      {"firefox-no-bundle-offer.sdp", "120", "VP8", "", {0, 1}},
      {"firefox-vp9-offer.sdp", "", "", "", {}, WebRtcError::Kind::unsupportedVideo},
      {"reordered-codecs-offer.sdp", "120", "VP8", "0 1", {0}},
      // Per-section ICE credentials in one BUNDLE group, candidates in the offer, the older data channel form.
      {"aiortc-offer.sdp", "101", "H264", "0 1", {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const QString offer = fixture(QString::fromLatin1(row.file));
    const Outcome outcome = offerToWebrtcbin(offer);
    if (row.refusal) {
      ASSERT_TRUE(outcome.refusal.has_value());
      EXPECT_EQ(outcome.refusal->kind, *row.refusal);
      EXPECT_FALSE(outcome.refusal->detail.isEmpty());
      continue;
    }
    ASSERT_FALSE(outcome.refusal.has_value()) << outcome.refusal->detail.toStdString();
    ASSERT_TRUE(outcome.answer.has_value());
    const ParsedAnswer answer = parse(*outcome.answer);
    ASSERT_TRUE(answer.readable) << outcome.answer->toStdString();

    // One answer section per offer section, in order, with the offer's mid and protocol.
    const QStringList mids = offerMids(offer);
    ASSERT_EQ(answer.sections.size(), std::size_t(mids.size())) << outcome.answer->toStdString();
    for (int i = 0; i < mids.size(); ++i) {
      SCOPED_TRACE(i);
      const AnswerSection& section = answer.sections[std::size_t(i)];
      EXPECT_EQ(section.mid, mids[i]);
      EXPECT_EQ(section.protocol, offerProtocol(offer, i));
      if (section.media == QLatin1String("video")) {
        EXPECT_EQ(section.direction, QStringLiteral("sendonly"));
        // The video format, and its retransmission format when the offer has one (apt=<format>).
        QStringList expectedFormats{row.videoFormat};
        const QRegularExpression rtxOf(QStringLiteral("a=fmtp:(\\d+) apt=%1\r?\n").arg(row.videoFormat));
        const QRegularExpressionMatch rtx = rtxOf.match(offer);
        if (rtx.hasMatch()) expectedFormats << rtx.captured(1);
        EXPECT_EQ(section.formats, expectedFormats);
        EXPECT_TRUE(section.rtpmaps.join(' ').contains(row.videoFormat + QLatin1Char(' ') + row.encoding))
            << section.rtpmaps.join(' ').toStdString();
        // The format's parameters as the offer gave them; for H.264 the same profile (a peer matches
        // H.264 formats by profile), the level and the stream's parameter sets may differ.
        const QRegularExpression offered(QStringLiteral("a=fmtp:%1 ([^\r\n]*)").arg(row.videoFormat));
        const QRegularExpressionMatch fmtp = offered.match(offer);
        if (fmtp.hasMatch()) {
          const QStringList videoFmtps = section.fmtps.filter(QRegularExpression(QStringLiteral("^%1 ").arg(row.videoFormat)));
          ASSERT_EQ(videoFmtps.size(), 1) << section.fmtps.join(QLatin1Char('|')).toStdString();
          const QString answered = videoFmtps[0].section(QLatin1Char(' '), 1);
          if (row.encoding == QLatin1String("H264")) {
            EXPECT_EQ(h264Profile(answered), h264Profile(fmtp.captured(1))) << answered.toStdString();
            EXPECT_TRUE(parameters(answered).count(QStringLiteral("packetization-mode=1")));
          } else {
            EXPECT_EQ(parameters(answered), parameters(fmtp.captured(1)));
          }
        }
      }
    }
    if (row.videoFormat.isEmpty()) {
      for (const AnswerSection& section : answer.sections) EXPECT_NE(section.media, QStringLiteral("video"));
    }
    EXPECT_EQ(answer.bundle, row.bundle);
    // webrtcbin took the answer back and gathers on the transports it uses.
    EXPECT_EQ(outcome.delegate->lines(), row.candidateLines);
  }
}

}  // namespace
}  // namespace korventa
