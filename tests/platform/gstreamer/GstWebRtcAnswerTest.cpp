// The answer a real webrtcbin makes to Chromium's offer carries transport-wide congestion control with
// the offer's extension ID, NACK, RTX with the offer's payload type, and both sources' SSRCs.
#include "platform/WebRtc.h"
#include "platform/gstreamer/GstWebRtcFactory.h"
#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"
#include "tests/support/EventLoop.h"

#include <QFile>
#include <QStringList>
#include <QRegularExpression>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace korventa {
namespace {

// The file is read from the source tree through KORVENTA_SOURCE_DIR, so the test does not depend
// on the working directory. A file that cannot be opened records a failure but does not stop the
// test; the caller then gets an empty string.
QString storedOffer(const char* name) {
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/data/") + QLatin1String(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

QString chromiumOffer() { return storedOffer("chromium-offer.sdp"); }

// Chromium's offer with the transport-cc extension under another ID, or without it.
QString withTransportCcId(QString offer, std::optional<int> id) {
  // The line has to match the stored offer byte for byte, CRLF included. replace() does nothing
  // when it finds no match, so the check below is what reveals a stored offer whose transport-cc
  // ID is no longer 4.
  const QString line = QStringLiteral("a=extmap:4 ") + QLatin1String(gstwebrtc::kTransportCcUri) + "\r\n";
  EXPECT_TRUE(offer.contains(line));
  offer.replace(line, id ? QStringLiteral("a=extmap:%1 ").arg(*id) + QLatin1String(gstwebrtc::kTransportCcUri) + "\r\n"
                         : QString());
  // Feedback is offered per payload type, apart from the extension, so these lines must go too or
  // the offer would still name transport-cc.
  if (!id) offer.remove(QRegularExpression(QStringLiteral("a=rtcp-fb:\\d+ transport-cc\r\n")));
  return offer;
}

// Ignores what the connection reports: answerTo() gets its result from the createAnswer() callback
// and needs neither candidates, nor connection states, nor data channels.
class NullDelegate : public WebRtcPeerDelegate {
 public:
  void didGenerateIceCandidate(const WebRtcIceCandidate&) override {}
  void didChangeIceConnectionState(WebRtcIceConnectionState) override {}
  void didOpenDataChannel(std::shared_ptr<WebRtcDataChannel>) override {}
};

// The answer webrtcbin makes to the offer, with a 640x360 image in the video source.
QString answerTo(const QString& offer, std::vector<WebRtcIceServer> iceServers = {}) {
  WebRtcConfiguration configuration;
  configuration.localAddresses = {QStringLiteral("127.0.0.1")};
  configuration.iceServers = std::move(iceServers);
  auto connection = sharedGstWebRtcFactory().createPeerConnection(configuration, std::make_shared<NullDelegate>());
  auto source = sharedGstWebRtcFactory().createVideoSource();
  EXPECT_TRUE(connection && source);
  if (!connection || !source) return {};
  // Four bytes a pixel: a row is 640 * 4 = 2560 bytes and the image 921,600. The frame is given
  // the shared pointer along with the raw address of the same pixels.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(640 * 360 * 4, 0x80);
  source->setOutputSize(QSize(640, 360));
  source->pushFrame({pixels->data(), 640, 360, 640 * 4, 0, pixels});
  // The track is added before the offer is applied, so the connection already has a video to send
  // when the answer is made.
  connection->addVideoTrack(source, QStringLiteral("screen0"), {QStringLiteral("korventa-screen")});

  std::atomic<bool> applied = false;
  connection->setRemoteDescription(WebRtcSdpType::offer, offer, [&](std::optional<WebRtcError> error) {
    // The message is evaluated only when the expectation fails, which is when error holds a value,
    // so an empty optional is not dereferenced.
    EXPECT_FALSE(error) << error->detail.toStdString();
    applied = true;
  });
  // Guards answer and answered, which the callback may write from another thread. The separate
  // flag is needed because the callback can deliver no SDP at all, which must end the wait rather
  // than look like an answer still to come.
  std::mutex mutex;
  std::optional<QString> answer;
  bool answered = false;
  connection->createAnswer([&](std::optional<QString> sdp) {
    std::lock_guard lock(mutex);
    answer = sdp;
    answered = true;
  });
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mutex);
    return answered;
  }));
  // Closed before the lock is taken, so that a callback still running can get the mutex and
  // finish. A missing answer comes back as an empty string, which callers have to check for.
  connection->close();
  std::lock_guard lock(mutex);
  return answer.value_or(QString());
}

// Every GStreamer log line, at every level, while it lives.
class GstLogRecorder {
 public:
  GstLogRecorder() {
    gst_debug_set_active(TRUE);
    gst_debug_set_default_threshold(GST_LEVEL_MEMDUMP);  // as GST_DEBUG=9
    // Without this the default function would also print every line of this very verbose level.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&GstLogRecorder::record, this, nullptr);
  }
  // Undoes the constructor: recording stops first, as GStreamer holds a bare pointer to this
  // object. Removal goes by function, not by object, so two recorders must not live at once. The
  // threshold ends at none, whatever it was before.
  ~GstLogRecorder() {
    gst_debug_remove_log_function(&GstLogRecorder::record);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  }
  // Returns a copy made under the lock, since GStreamer's threads may still be adding lines.
  QStringList lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static void record(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                     GstDebugMessage* message, gpointer self) {
    // Runs on whichever thread logs. Each stored line begins with the category's name and a space,
    // which the credential test relies on when it filters for "webrtcbin ".
    auto* recorder = static_cast<GstLogRecorder*>(self);
    // Formatting the message may log again (an object's name is read under a reference): not under the lock.
    const QString line = QString::fromUtf8(gst_debug_category_get_name(category)) + u' ' +
                         QString::fromUtf8(gst_debug_message_get(message));
    std::lock_guard lock(recorder->mutex_);
    recorder->lines_ << line;
  }
  std::mutex mutex_;
  QStringList lines_;
};

TEST(GstWebRtcAnswer, NoTurnCredentialReachesTheLogAtAnyLevel) {
  const QString secret = QStringLiteral("S3cr3tTurnCredential");
  WebRtcIceServer relays;
  relays.urls = {QStringLiteral("turn:127.0.0.1:3478"), QStringLiteral("turn:127.0.0.1:3478?transport=tcp"),
                 QStringLiteral("turns:[::1")};  // the last one webrtcbin cannot read
  relays.username = QStringLiteral("korventa-relay-user");
  relays.credential = secret;
  QStringList lines;
  {
    // The recorder spans the whole life of the connection, including close(). The lines are copied
    // out before the scope ends and the default logging returns.
    GstLogRecorder recorder;
    EXPECT_FALSE(answerTo(chromiumOffer(), {relays}).isEmpty());
    lines = recorder.lines();
  }
  // Guards against a hollow pass: with an empty log the loop below would check nothing.
  EXPECT_GT(lines.filter(QStringLiteral("webrtcbin ")).size(), 10) << "the log was on";
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains(secret)) << line.left(300).toStdString();
  }
}

TEST(GstWebRtcAnswer, CarriesTheOffersTransportCcIdNackAndRtx) {
  struct Row {
    const char* name;
    std::optional<int> offeredId;
  };
  // ID 4 leaves the offer as stored; 12 shows that the answer follows the offer and not a fixed
  // number; without an offered ID the answer must have neither the extension nor its feedback
  // line.
  const std::vector<Row> rows = {
      {"Chromium's ID 4", 4},
      {"another ID, 12", 12},
      {"no transport-cc offered", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString answer = answerTo(withTransportCcId(chromiumOffer(), row.offeredId));
    ASSERT_FALSE(answer.isEmpty());
    const QString video = gstwebrtc::mediaSection(answer, 0).join(QStringLiteral("\n"));
    SCOPED_TRACE(video.toStdString());
    EXPECT_EQ(gstwebrtc::extensionId(answer, 0, QLatin1String(gstwebrtc::kTransportCcUri)), row.offeredId);
    EXPECT_EQ(video.contains(QStringLiteral("a=rtcp-fb:108 transport-cc")), row.offeredId.has_value());
    // The newline, put there by the join above, tells plain NACK from "nack pli", which the next
    // check looks for.
    EXPECT_TRUE(video.contains(QStringLiteral("a=rtcp-fb:108 nack\n")));
    EXPECT_TRUE(video.contains(QStringLiteral("a=rtcp-fb:108 nack pli")));
    const std::optional<int> rtx = gstwebrtc::retransmissionPayloadType(answer, 0, 108);
    ASSERT_TRUE(rtx) << "no RTX paired with the video";
    EXPECT_TRUE(video.contains(QStringLiteral("a=rtpmap:%1 rtx/90000").arg(*rtx)));
    // 108 must come first in the m= line with its RTX type right after it, for example "108 109".
    // More types may follow, as the pattern has no end anchor.
    EXPECT_TRUE(video.contains(QRegularExpression(QStringLiteral("^m=video \\d+ \\S+ 108 %1").arg(*rtx),
                                                  QRegularExpression::MultilineOption)));
    // FID pairs two sources, the video's and its retransmissions'. Neither number may start with
    // 0, so an SSRC of 0 fails.
    EXPECT_TRUE(video.contains(QRegularExpression(QStringLiteral("^a=ssrc-group:FID [1-9]\\d* [1-9]\\d*$"),
                                                  QRegularExpression::MultilineOption)))
        << "the video's and the retransmissions' sources are announced";
    EXPECT_FALSE(video.contains(QStringLiteral("ulpfec")) || video.contains(QStringLiteral("red/90000")))
        << "no FEC on this GStreamer";
  }
}

// The receiver is told how long to hold pictures through the playout-delay extension, under the ID
// the offer gave it (Chromium offers it both ways, Firefox to receive only).
TEST(GstWebRtcAnswer, CarriesTheOffersPlayoutDelayId) {
  struct Row {
    const char* offer;
    int offeredId;
    const char* payloadType;
  };
  const QString uri = QLatin1String(gstwebrtc::kPlayoutDelayUri);
  for (const Row& row : {Row{"chromium-offer.sdp", 5, "108"}, Row{"firefox-offer.sdp", 6, "120"}}) {
    SCOPED_TRACE(row.offer);
    const QString offer = storedOffer(row.offer);
    // Checks the stored file first, so that a changed offer is not mistaken for a wrong answer.
    ASSERT_EQ(gstwebrtc::extensionId(offer, 0, uri), row.offeredId);
    const QString answer = answerTo(offer);
    const QString video = gstwebrtc::mediaSection(answer, 0).join(QStringLiteral("\n"));
    SCOPED_TRACE(video.toStdString());
    EXPECT_TRUE(video.contains(QStringLiteral("a=rtpmap:%1 ").arg(QLatin1String(row.payloadType))));
    EXPECT_EQ(gstwebrtc::extensionId(answer, 0, uri), row.offeredId);
  }
  // Not offered: not answered.
  QString offer = chromiumOffer();
  // If this line did not match, the offer would keep ID 5, the answer would carry it, and the
  // check below would fail.
  offer.remove(QStringLiteral("a=extmap:5 ") + uri + QStringLiteral("\r\n"));
  EXPECT_EQ(gstwebrtc::extensionId(answerTo(offer), 0, uri), std::nullopt);
}

}  // namespace
}  // namespace korventa
