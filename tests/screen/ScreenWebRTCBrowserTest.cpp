// ScreenWebRTC on GStreamer's webrtcbin answering headless Chromium on loopback: negotiation, video,
// the input channel and the end of the connection, directly and through a TURN relay.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/WebRtc.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/screen/RecordingInputPoster.h"
#include "tests/support/EventLoop.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::BrowserPeer;
using test::FakeScreenCapture;
using test::RecordingInputPoster;
using test::waitUntil;

bool isConnected(const QJsonObject& event) {
  const QString state = event.value(QStringLiteral("state")).toString();
  return state == QLatin1String("connected") || state == QLatin1String("completed");
}

// One agent (ScreenWebRTC with a fake 2560x1440 screen at 30 images a second) wired to one browser.
struct Session {
  explicit Session(const QJsonArray& agentIceServers, const QJsonObject& browserOptions = {})
      : record(std::make_shared<FakeScreenCapture::Record>()),
        poster(std::make_shared<RecordingInputPoster>()),
        injector(std::make_shared<RemoteInputInjector>(poster)),
        browser(browserOptions) {
    auto capture = std::make_unique<FakeScreenCapture>(record, 2560, 1440);
    capture->framesPerSecond = 30;
    screen = std::make_shared<ScreenWebRTC>(injector, &sharedGstWebRtcFactory, std::move(capture));
    browser.onSignal = [this](const QJsonObject& payload) { screen->handleRemoteSignal(payload); };
    // The answer comes on the library's thread: the browser peer posts it to the main thread.
    screen->onLocalSignal = [this](const QJsonObject& payload) {
      std::lock_guard lock(sentMutex);
      sent.push_back(payload);
      browser.sendSignal(payload);
    };
    screen->onClosed = [this] {
      if (closedCount++ == 0) closedAfterMs = sinceStart.elapsed();
    };
    sinceStart.start();
    screen->start(agentIceServers);
  }
  ~Session() { screen->stop(); }

  bool connect() {
    if (!browser.start()) return false;
    return browser.waitFor(QStringLiteral("ice"), 20s, isConnected).has_value();
  }

  std::vector<QJsonObject> sentPayloads() {
    std::lock_guard lock(sentMutex);
    return sent;
  }

  std::shared_ptr<FakeScreenCapture::Record> record;
  std::shared_ptr<RecordingInputPoster> poster;
  std::shared_ptr<RemoteInputInjector> injector;
  BrowserPeer browser;
  std::shared_ptr<ScreenWebRTC> screen;
  std::mutex sentMutex;
  std::vector<QJsonObject> sent;
  std::atomic<int> closedCount{0};
  qint64 closedAfterMs = -1;
  QElapsedTimer sinceStart;
};

// Waits until the browser has decoded frames of the expected size; returns the last stats.
QJsonObject waitForVideo(BrowserPeer& browser, int minFrames) {
  QJsonObject stats;
  waitUntil([&] {
    if (auto reply = browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("video")}},
                                     QStringLiteral("video"))) {
      stats = *reply;
    }
    if (stats.value(QStringLiteral("framesDecoded")).toInt() >= minFrames) return true;
    test::pumpFor(200ms);
    return false;
  }, 20s);
  return stats;
}

RemoteInput moveTo(double x, double y) {
  RemoteInput input;
  input.kind = RemoteInput::Kind::move;
  input.x = x;
  input.y = y;
  return input;
}

TEST(ScreenWebRTCBrowser, AnswersStreamsAndCarriesInputInOrder) {
  Session session{QJsonArray{}};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();

  // The answer was accepted: the browser reported no error and the video track came in the stream.
  auto track = session.browser.waitFor(QStringLiteral("track"), 10s);
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->value(QStringLiteral("streamIds")).toArray(), QJsonArray{QStringLiteral("korventa-screen")});
  EXPECT_EQ(track->value(QStringLiteral("mid")).toString(), QStringLiteral("0"));
  const auto sent = session.sentPayloads();
  ASSERT_FALSE(sent.empty());
  const QJsonObject answer = sent.front().value(QStringLiteral("sdp")).toObject();
  EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("answer"));
  EXPECT_TRUE(answer.value(QStringLiteral("sdp")).toString().contains(QStringLiteral("a=sendonly")));
  EXPECT_TRUE(answer.value(QStringLiteral("sdp")).toString().contains(QStringLiteral("a=msid:korventa-screen screen0")));
  EXPECT_EQ(session.injector->screenSize(), QSizeF(2560, 1440));

  const QJsonObject video = waitForVideo(session.browser, 60);
  std::printf("video: %s\n", QJsonDocument(video).toJson(QJsonDocument::Compact).constData());
  EXPECT_GE(video.value(QStringLiteral("framesDecoded")).toInt(), 60);
  EXPECT_EQ(video.value(QStringLiteral("frameWidth")).toInt(), 1920);
  EXPECT_EQ(video.value(QStringLiteral("frameHeight")).toInt(), 1080);
  EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/H264"));

  // Input: 40 moves in order, with an undecodable message and a binary one among them.
  ASSERT_TRUE(session.browser.waitFor(QStringLiteral("channel"), 10s, [](const QJsonObject& e) {
    return e.value(QStringLiteral("state")).toString() == QLatin1String("open");
  }));
  QJsonArray messages;
  for (int i = 0; i < 40; ++i) {
    const bool binary = i == 7;
    messages.append(QJsonObject{{QStringLiteral("text"), QString::fromUtf8(moveTo(i / 40.0, 0.5).encode())},
                                {QStringLiteral("binary"), binary}});
    if (i == 20) messages.append(QJsonObject{{QStringLiteral("text"), QStringLiteral("{not json")}});
    if (i == 21) messages.append(QJsonObject{{QStringLiteral("text"), QStringLiteral("{\"kind\":\"jump\"}")}});
  }
  ASSERT_TRUE(session.browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("send")},
                                                  {QStringLiteral("messages"), messages}},
                                      QStringLiteral("sent")));
  ASSERT_TRUE(waitUntil([&] { return session.poster->events.size() >= 40; }, 5s))
      << session.poster->events.size();
  test::pumpFor(100ms);
  ASSERT_EQ(session.poster->events.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(session.poster->events[i].type, InputEvent::Type::mouseMoved);
    EXPECT_DOUBLE_EQ(session.poster->events[i].position.x(), 2560.0 * (i / 40.0));
    EXPECT_DOUBLE_EQ(session.poster->events[i].position.y(), 720.0);
  }
  EXPECT_EQ(session.closedCount.load(), 0);
}

TEST(ScreenWebRTCBrowser, BrowserClosingItsConnectionIsNoticedWithinTwoSeconds) {
  Session session{QJsonArray{}};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();
  ASSERT_TRUE(session.browser.waitFor(QStringLiteral("channel"), 10s, [](const QJsonObject& e) {
    return e.value(QStringLiteral("state")).toString() == QLatin1String("open");
  }));
  EXPECT_EQ(session.closedCount.load(), 0);
  std::printf("connected and channel open after %lld ms\n", static_cast<long long>(session.sinceStart.elapsed()));
  QElapsedTimer sinceClose;
  sinceClose.start();
  ASSERT_TRUE(session.browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("close")}},
                                      QStringLiteral("closed")));
  ASSERT_TRUE(waitUntil([&] { return session.closedCount > 0; }, 5s));
  std::printf("onClosed %lld ms after pc.close()\n", static_cast<long long>(sinceClose.elapsed()));
  EXPECT_LT(sinceClose.elapsed(), 2000);
  QElapsedTimer stopping;
  stopping.start();
  session.screen->stop();
  std::printf("stop took %lld ms\n", static_cast<long long>(stopping.elapsed()));
}

}  // namespace
}  // namespace korventa
