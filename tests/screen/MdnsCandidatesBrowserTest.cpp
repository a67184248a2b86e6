// Headless Chromium and Firefox ESR with their default privacy settings offer to the agent inside a
// network namespace of the test's own, where they have an ordinary interface: their host candidates
// are mDNS names (`<uuid>.local`), which the agent does not resolve. The connection comes through the
// peer-reflexive candidate that the browser's checks to the agent's own (plain) candidate reveal.
// Each case: answer accepted, ICE connects, video decodes at 1920x1080, input arrives in order, the
// browser's close is noticed; the mDNS names cost one debug line and no warning from webrtcbin.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/WebRtc.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/AddressBoundWebRtcFactory.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/screen/OwnNetworkNamespace.h"
#include "tests/support/EventLoop.h"
#include "tests/support/RecordingInputEventPoster.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::BrowserPeer;
using test::OwnNetworkNamespace;
using test::waitUntil;

// The real factory, gathering on the namespace's ordinary interface only.
WebRtcFactory& namespaceFactory() {
  static test::AddressBoundWebRtcFactory factory(OwnNetworkNamespace::kAddress);
  return factory;
}

// What webrtcbin and its ICE agent log at warning level or worse, each name webrtcbin hands to the
// system's resolver ("Resolving host", a debug line of its ICE agent), and Qt's log lines.
struct LogRecord {
  static LogRecord& instance() {
    static LogRecord record;
    return record;
  }
  // Starts a fresh record (the hooks are installed once a process).
  void start() {
    {
      std::lock_guard lock(mutex);
      gstLines.clear();
      qtLines.clear();
    }
    if (std::exchange(hooked, true)) return;
    gst_debug_set_threshold_for_name("webrtcbin", GST_LEVEL_WARNING);
    gst_debug_set_threshold_for_name("webrtcnice", GST_LEVEL_DEBUG);
    // The ICE agent's debug lines are for this record; printed only when GST_DEBUG asks for them.
    if (!qEnvironmentVariableIsSet("GST_DEBUG")) gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&LogRecord::onGstMessage, this, nullptr);
    qInstallMessageHandler(&LogRecord::onQtMessage);
  }
  static void onGstMessage(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                           GObject*, GstDebugMessage* message, gpointer data) {
    const QString name = QString::fromUtf8(gst_debug_category_get_name(category));
    if (name != QLatin1String("webrtcbin") && name != QLatin1String("webrtcnice")) return;
    const QString text = QString::fromUtf8(gst_debug_message_get(message));
    if (level > GST_LEVEL_WARNING && !text.startsWith(QLatin1String("Resolving host"))) return;
    auto* self = static_cast<LogRecord*>(data);
    std::lock_guard lock(self->mutex);
    self->gstLines << name + QStringLiteral(": ") + text;
  }
  static void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    LogRecord& self = instance();
    std::lock_guard lock(self.mutex);
    self.qtLines.push_back({type, text});
  }
  QStringList gstReport() {
    std::lock_guard lock(mutex);
    return gstLines;
  }
  QStringList qtLinesMentioning(const QString& word, QtMsgType type) {
    std::lock_guard lock(mutex);
    QStringList lines;
    for (const auto& [lineType, text] : qtLines) {
      if (lineType == type && text.contains(word, Qt::CaseInsensitive)) lines << text;
    }
    return lines;
  }

  bool hooked = false;
  std::mutex mutex;
  QStringList gstLines;
  std::vector<std::pair<QtMsgType, QString>> qtLines;
};

bool isConnected(const QJsonObject& event) {
  const QString state = event.value(QStringLiteral("state")).toString();
  return state == QLatin1String("connected") || state == QLatin1String("completed");
}

RemoteInput moveTo(double x, double y) {
  RemoteInput input;
  input.kind = RemoteInput::Kind::move;
  input.x = x;
  input.y = y;
  return input;
}

class DefaultMdnsHostNames : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Browsers, DefaultMdnsHostNames, testing::Values("chromium", "firefox"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(DefaultMdnsHostNames, ConnectsStreamsCarriesInputAndNoticesTheClose) {
  const QString entered = OwnNetworkNamespace::enter();
  ASSERT_TRUE(entered.isEmpty()) << entered.toStdString();
  gst_init(nullptr, nullptr);
  LogRecord& log = LogRecord::instance();
  log.start();

  auto poster = std::make_shared<test::RecordingInputEventPoster>();
  auto injector = std::make_shared<RemoteInputInjector>(poster);
  auto capture = std::make_unique<test::FakeScreenCapture>(std::make_shared<test::FakeScreenCapture::Record>(), 2560, 1440);
  capture->framesPerSecond = 30;
  auto screen = std::make_shared<ScreenWebRTC>(injector, &namespaceFactory, std::move(capture));
  // No preference or flag about host addresses: the browser keeps its default.
  BrowserPeer browser(QJsonObject{{QStringLiteral("browser"), QString::fromLatin1(GetParam())}});
  std::mutex sentMutex;
  std::vector<QJsonObject> sent;
  std::atomic<int> closedCount{0};
  std::vector<SharingFailure> failures;
  browser.onSignal = [&](const QJsonObject& payload) { screen->handleRemoteSignal(payload); };
  screen->onLocalSignal = [&](const QJsonObject& payload) {
    {
      std::lock_guard lock(sentMutex);
      sent.push_back(payload);
    }
    browser.sendSignal(payload);
  };
  screen->onClosed = [&] { ++closedCount; };
  screen->onFailed = [&](SharingFailure failure) { failures.push_back(failure); };
  screen->start(QJsonArray{});

  // A browser took over 30 s to start on the loaded machine; that is not what is tested here.
  ASSERT_TRUE(browser.start(90s)) << browser.errors().toStdString();
  ASSERT_TRUE(browser.waitFor(QStringLiteral("ice"), 30s, isConnected)) << browser.errors().toStdString();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures";

  // Every candidate the browser gave is an mDNS name: the agent had no address of the browser to check.
  QStringList candidates;
  for (const QJsonObject& event : browser.events()) {
    const QJsonObject candidate = event.value(QStringLiteral("payload")).toObject().value(QStringLiteral("candidate")).toObject();
    if (!candidate.isEmpty()) candidates << candidate.value(QStringLiteral("candidate")).toString();
  }
  ASSERT_FALSE(candidates.isEmpty());
  for (const QString& line : candidates) {
    EXPECT_TRUE(line.contains(QStringLiteral(".local "))) << line.toStdString();
  }

  // The answer was accepted: no error in the page, the video track came on mid 0.
  auto track = browser.waitFor(QStringLiteral("track"), 10s);
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->value(QStringLiteral("mid")).toString(), QStringLiteral("0"));
  {
    std::lock_guard lock(sentMutex);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().value(QStringLiteral("sdp")).toObject().value(QStringLiteral("type")).toString(),
              QStringLiteral("answer"));
  }
  auto pair = browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("pair")}}, QStringLiteral("pair"));
  ASSERT_TRUE(pair.has_value());
  std::printf("%s: pair %s\n", GetParam(), QJsonDocument(*pair).toJson(QJsonDocument::Compact).constData());
  EXPECT_EQ(pair->value(QStringLiteral("local")).toString(), QStringLiteral("host"));
  EXPECT_EQ(pair->value(QStringLiteral("remote")).toString(), QStringLiteral("host"));

  // Video at the sent size. The wait is long: the machine running the suite is shared.
  QJsonObject video;
  waitUntil([&] {
    if (auto reply = browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("video")}}, QStringLiteral("video"))) {
      video = *reply;
    }
    if (video.value(QStringLiteral("framesDecoded")).toInt() >= 30) return true;
    test::pumpFor(200ms);
    return false;
  }, 60s);
  std::printf("%s: video %s\n", GetParam(), QJsonDocument(video).toJson(QJsonDocument::Compact).constData());
  EXPECT_GE(video.value(QStringLiteral("framesDecoded")).toInt(), 30);
  EXPECT_EQ(video.value(QStringLiteral("frameWidth")).toInt(), 1920);
  EXPECT_EQ(video.value(QStringLiteral("frameHeight")).toInt(), 1080);

  // Input: 20 moves, in order.
  ASSERT_TRUE(browser.waitFor(QStringLiteral("channel"), 10s, [](const QJsonObject& e) {
    return e.value(QStringLiteral("state")).toString() == QLatin1String("open");
  }));
  QJsonArray messages;
  for (int i = 0; i < 20; ++i) {
    messages.append(QJsonObject{{QStringLiteral("text"), QString::fromUtf8(moveTo(i / 20.0, 0.25).encode())}});
  }
  ASSERT_TRUE(browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("send")}, {QStringLiteral("messages"), messages}},
                              QStringLiteral("sent")));
  ASSERT_TRUE(waitUntil([&] { return poster->events.size() >= 20; }, 5s)) << poster->events.size();
  test::pumpFor(100ms);
  ASSERT_EQ(poster->events.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(poster->events[i].type, InputEvent::Type::mouseMoved);
    EXPECT_DOUBLE_EQ(poster->events[i].position.x(), 2560.0 * (i / 20.0));
    EXPECT_DOUBLE_EQ(poster->events[i].position.y(), 360.0);
  }

  // The browser hangs up: noticed within 2 s.
  EXPECT_EQ(closedCount.load(), 0);
  QElapsedTimer sinceClose;
  sinceClose.start();
  ASSERT_TRUE(browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("close")}}, QStringLiteral("closed")));
  ASSERT_TRUE(waitUntil([&] { return closedCount > 0; }, 5s));
  std::printf("%s: onClosed %lld ms after pc.close()\n", GetParam(), static_cast<long long>(sinceClose.elapsed()));
  EXPECT_LT(sinceClose.elapsed(), 2000);

  // The mDNS names were dropped quietly: one debug line; none went to the system's resolver (webrtcbin
  // used to ask the unicast DNS server for each, and log an error and a warning when that failed).
  browser.onSignal = nullptr;
  screen->stop();
  EXPECT_TRUE(log.gstReport().isEmpty()) << log.gstReport().join('\n').toStdString();
  EXPECT_EQ(log.qtLinesMentioning(QStringLiteral("mDNS"), QtDebugMsg).size(), 1);
  EXPECT_TRUE(log.qtLinesMentioning(QStringLiteral("mDNS"), QtWarningMsg).isEmpty());
}

}  // namespace
}  // namespace korventa
