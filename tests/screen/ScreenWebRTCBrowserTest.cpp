// ScreenWebRTC on GStreamer's webrtcbin answering headless Chromium on loopback: negotiation, video,
// the input channel and the end of the connection, directly, through a TURN relay, and with a STUN server.
#include "input/RemoteInput.h"
#include "platform/x11/X11ScreenCapture.h"
#include "input/RemoteInputInjector.h"
#include "platform/WebRtc.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/AddressBoundWebRtcFactory.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/screen/StunResponder.h"
#include "tests/support/RecordingInputEventPoster.h"
#include "tests/support/EventLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::BrowserPeer;
using test::FakeScreenCapture;
using RecordingInputPoster = test::RecordingInputEventPoster;
using test::waitUntil;

bool isConnected(const QJsonObject& event) {
  const QString state = event.value(QStringLiteral("state")).toString();
  return state == QLatin1String("connected") || state == QLatin1String("completed");
}

// One agent (ScreenWebRTC with a fake 2560x1440 screen at 30 images a second) wired to one browser.
struct Session {
  // Without `realCapture`, a fake 2560x1440 screen with moving content at 30 images a second.
  explicit Session(const QJsonArray& agentIceServers, const QJsonObject& browserOptions = {},
                   std::unique_ptr<ScreenCapture> realCapture = nullptr)
      : record(std::make_shared<FakeScreenCapture::Record>()),
        poster(std::make_shared<RecordingInputPoster>()),
        injector(std::make_shared<RemoteInputInjector>(poster)),
        browser(browserOptions) {
    std::unique_ptr<ScreenCapture> capture = std::move(realCapture);
    if (!capture) {
      auto fake = std::make_unique<FakeScreenCapture>(record, 2560, 1440);
      fake->framesPerSecond = 30;
      fakeCapture = fake.get();
      capture = std::move(fake);
    }
    screen = std::make_shared<ScreenWebRTC>(injector, &test::loopbackWebRtcFactory, std::move(capture));
    browser.onSignal = [this](const QJsonObject& payload) { screen->handleRemoteSignal(payload); };
    // The answer comes on the library's thread: the browser peer posts it to the main thread.
    screen->onLocalSignal = [this](const QJsonObject& payload) {
      std::lock_guard lock(sentMutex);
      if (qEnvironmentVariableIsSet("KORVENTA_TRACE_BROWSER")) {
        std::fprintf(stderr, "[agent] %s\n", QJsonDocument(payload).toJson(QJsonDocument::Compact).left(200).constData());
      }
      sent.push_back(payload);
      browser.sendSignal(payload);
    };
    screen->onClosed = [this] {
      if (closedCount++ == 0) closedAfterMs = sinceStart.elapsed();
    };
    screen->onFailed = [this](SharingFailure failure) { failures.push_back(failure); };
    sinceStart.start();
    screen->start(agentIceServers);
  }
  ~Session() {
    // A late payload from the peer while it shuts down must not reach the stopped screen.
    browser.onSignal = nullptr;
    screen->stop();
  }

  // A browser may take long to start on a loaded machine (Firefox took 35 s once); that is not tested here.
  bool connect() {
    if (!browser.start(60s)) return false;
    return browser.waitFor(QStringLiteral("ice"), 20s, isConnected).has_value();
  }

  std::vector<QJsonObject> sentPayloads() {
    std::lock_guard lock(sentMutex);
    return sent;
  }

  // The candidate lines the agent has sent so far.
  QStringList sentCandidates() {
    QStringList lines;
    for (const QJsonObject& payload : sentPayloads()) {
      const QJsonValue candidate = payload.value(QStringLiteral("candidate"));
      if (candidate.isObject()) lines << candidate.toObject().value(QStringLiteral("candidate")).toString();
    }
    return lines;
  }

  std::shared_ptr<FakeScreenCapture::Record> record;
  FakeScreenCapture* fakeCapture = nullptr;  // owned by the screen until it is stopped
  std::shared_ptr<RecordingInputPoster> poster;
  std::shared_ptr<RemoteInputInjector> injector;
  BrowserPeer browser;
  std::shared_ptr<ScreenWebRTC> screen;
  std::mutex sentMutex;
  std::vector<QJsonObject> sent;
  std::atomic<int> closedCount{0};
  std::vector<SharingFailure> failures;  // onFailed's reasons (main thread)
  qint64 closedAfterMs = -1;
  QElapsedTimer sinceStart;
};

// Waits until the browser has decoded frames of the expected size; returns the last stats.
// The wait is long: on a loaded machine VP8 at 1920x1080 came at 4 frames a second (a frame rate is
// measured by the benchmarks, not tested here).
QJsonObject waitForVideo(BrowserPeer& browser, int minFrames, std::chrono::milliseconds timeout = 20s) {
  QJsonObject stats;
  waitUntil([&] {
    if (auto reply = browser.request(QJsonObject{{QStringLiteral("type"), QStringLiteral("video")}},
                                     QStringLiteral("video"))) {
      stats = *reply;
    }
    if (stats.value(QStringLiteral("framesDecoded")).toInt() >= minFrames) return true;
    test::pumpFor(200ms);
    return false;
  }, timeout);
  return stats;
}

// A coturn relay on 127.0.0.1 with one long-term credential, in a temporary directory.
class TurnRelay {
 public:
  static inline const QString kUser = QStringLiteral("korventa@agent");
  static inline const QString kPassword = QStringLiteral("p@ss/w%rd+1");

  bool start() {
    if (!dir_.isValid()) return false;
    QUdpSocket probe;  // a free port for the listener
    if (!probe.bind(QHostAddress::LocalHost, 0)) return false;
    port_ = probe.localPort();
    probe.close();
    const int relayBase = 40000 + (port_ % 200) * 100;
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("turnserver"),
                   {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                    QStringLiteral("--listening-port=%1").arg(port_), QStringLiteral("--min-port=%1").arg(relayBase),
                    QStringLiteral("--max-port=%1").arg(relayBase + 99), "--lt-cred-mech", "--realm=korventa.test",
                    QStringLiteral("--user=%1:%2").arg(kUser, kPassword), "--no-tls", "--no-dtls", "--no-cli",
                    "--allow-loopback-peers", "--verbose", "--simple-log", "--log-file=" + dir_.filePath("turn.log"),
                    "--db=" + dir_.filePath("turndb"), "--pidfile=" + dir_.filePath("turnserver.pid")});
    if (!process_.waitForStarted(5000)) return false;
    test::pumpFor(500ms);
    return process_.state() == QProcess::Running;
  }
  ~TurnRelay() {
    if (qEnvironmentVariableIsSet("KORVENTA_TRACE_BROWSER")) {
      QFile log(dir_.filePath(QStringLiteral("turn.log")));
      if (log.open(QIODevice::ReadOnly)) std::fprintf(stderr, "%s\n", log.readAll().constData());
    }
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
  }
  QJsonArray iceServers() const {
    return QJsonArray{QJsonObject{{"urls", QJsonArray{QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(port_)}},
                                  {"username", kUser},
                                  {"credential", kPassword}}};
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  quint16 port_ = 0;
};

QStringList threadNames() {
  QStringList names;
  for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    names << (comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : task);
  }
  names.sort();
  return names;
}

RemoteInput moveTo(double x, double y) {
  RemoteInput input;
  input.kind = RemoteInput::Kind::move;
  input.x = x;
  input.y = y;
  return input;
}

// The supporter peers the agent answers. Chromium with its default settings: its host candidates are
// mDNS names, which the agent leaves out; the connection comes through the peer-reflexive candidate
// that Chromium's checks to the agent's 127.0.0.1 reveal. Firefox gathers only on the machine's other
// interface here (the loopback preferences did not change that) and does not pair that with the agent's
// loopback candidate, so on loopback only the agent's checks could connect: its host addresses are given
// in the clear here. Both browsers with their default mDNS names, on an ordinary interface, are in
// MdnsCandidatesBrowserTest.cpp. aiortc's offer gives each section its own ICE credentials and carries
// its candidates in the description.
struct Peer {
  const char* browser;
  QString codec;          // what the agent sends for the peer's default offer
  bool mdnsHosts;         // a browser that reports stream ids and hides its host addresses behind mDNS names
  QJsonObject firefoxPrefs = {};
};

class ScreenWebRTCPeers : public testing::TestWithParam<Peer> {};

INSTANTIATE_TEST_SUITE_P(
    Offerers, ScreenWebRTCPeers,
    testing::Values(Peer{"chromium", "video/H264", true},
                    Peer{"firefox", "video/VP8", false, {{"media.peerconnection.ice.obfuscate_host_addresses", false}}},
                    Peer{"aiortc", "video/H264", false}),
    [](const testing::TestParamInfo<Peer>& info) { return std::string(info.param.browser); });

QJsonObject peerOptions(const Peer& peer) {
  return QJsonObject{{"browser", QString::fromLatin1(peer.browser)}, {"firefoxPrefs", peer.firefoxPrefs}};
}

// The candidate lines the peer has sent so far.
QStringList peerCandidates(const BrowserPeer& browser) {
  QStringList lines;
  for (const QJsonObject& event : browser.events()) {
    const QJsonObject candidate = event.value(QStringLiteral("payload")).toObject().value(QStringLiteral("candidate")).toObject();
    if (event.value(QStringLiteral("type")).toString() == QLatin1String("signal") && !candidate.isEmpty()) {
      lines << candidate.value(QStringLiteral("candidate")).toString();
    }
  }
  return lines;
}

TEST_P(ScreenWebRTCPeers, AnswersStreamsAndCarriesInputInOrder) {
  const Peer peer = GetParam();
  Session session{QJsonArray{}, peerOptions(peer)};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();

  // The answer was accepted: the peer reported no error and the video track came in the stream.
  auto track = session.browser.waitFor(QStringLiteral("track"), 10s);
  ASSERT_TRUE(track.has_value());
  if (peer.mdnsHosts) {
    EXPECT_EQ(track->value(QStringLiteral("streamIds")).toArray(), QJsonArray{QStringLiteral("korventa-screen")});
    const QStringList hosts = peerCandidates(session.browser).filter(QStringLiteral(" typ host"));
    EXPECT_FALSE(hosts.isEmpty());
    for (const QString& line : hosts) EXPECT_TRUE(line.contains(QStringLiteral(".local "))) << line.toStdString();
  }
  EXPECT_EQ(track->value(QStringLiteral("mid")).toString(), QStringLiteral("0"));
  const auto sent = session.sentPayloads();
  ASSERT_FALSE(sent.empty());
  const QJsonObject answer = sent.front().value(QStringLiteral("sdp")).toObject();
  EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("answer"));
  EXPECT_TRUE(answer.value(QStringLiteral("sdp")).toString().contains(QStringLiteral("a=sendonly")));
  EXPECT_TRUE(answer.value(QStringLiteral("sdp")).toString().contains(QStringLiteral("a=msid:korventa-screen screen0")));
  EXPECT_EQ(session.injector->screenSize(), QSizeF(2560, 1440));

  const QJsonObject video = waitForVideo(session.browser, 60, 60s);
  std::printf("video: %s\n", QJsonDocument(video).toJson(QJsonDocument::Compact).constData());
  EXPECT_GE(video.value(QStringLiteral("framesDecoded")).toInt(), 60);
  EXPECT_EQ(video.value(QStringLiteral("frameWidth")).toInt(), 1920);
  EXPECT_EQ(video.value(QStringLiteral("frameHeight")).toInt(), 1080);
  EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), peer.codec);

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

TEST_P(ScreenWebRTCPeers, ClosingItsConnectionIsNoticedWithinTwoSeconds) {
  Session session{QJsonArray{}, peerOptions(GetParam())};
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

TEST(ScreenWebRTCBrowser, AVanishedBrowserIsNoticedWithinFifteenSecondsAndAStillScreenIsNot) {
  Session session{QJsonArray{}};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();
  ASSERT_GE(waitForVideo(session.browser, 10).value(QStringLiteral("framesDecoded")).toInt(), 10);

  // A screen that does not change for longer than the silence limit keeps the connection.
  session.fakeCapture->paused = true;
  test::pumpFor(10s);
  EXPECT_EQ(session.closedCount.load(), 0);

  QElapsedTimer sinceCrash;
  sinceCrash.start();
  session.browser.kill();
  ASSERT_TRUE(waitUntil([&] { return session.closedCount > 0; }, 20s));
  std::printf("onClosed %lld ms after the browser was killed\n", static_cast<long long>(sinceCrash.elapsed()));
  EXPECT_LT(sinceCrash.elapsed(), 15000);
}

TEST(ScreenWebRTCBrowser, StopClosesTheChannelFirstAndLeavesNoThreadBehind) {
  const QStringList before = threadNames();
  {
    Session session{QJsonArray{}};
    ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();
    ASSERT_GE(waitForVideo(session.browser, 10).value(QStringLiteral("framesDecoded")).toInt(), 10);
    EXPECT_TRUE(threadNames().join(' ').contains(QStringLiteral("webrtcbin")));
    ASSERT_TRUE(session.browser.waitFor(QStringLiteral("channel"), 10s, [](const QJsonObject& e) {
      return e.value(QStringLiteral("state")).toString() == QLatin1String("open");
    }));
    const std::size_t eventsBeforeStop = session.browser.events().size();
    QElapsedTimer stopping;
    stopping.start();
    session.screen->stop();
    // The data channel is closed first: the browser sees the end at once, not after its ICE timeouts.
    EXPECT_TRUE(session.browser.waitFor(QStringLiteral("channel"), 1s, [](const QJsonObject& e) {
      return e.value(QStringLiteral("state")).toString() == QLatin1String("closed");
    }, eventsBeforeStop));
    std::printf("the browser saw the channel close %lld ms after stop()\n", static_cast<long long>(stopping.elapsed()));
    test::pumpFor(300ms);
    EXPECT_EQ(session.record->stops.load(), 1);
    EXPECT_FALSE(session.record->running);
    EXPECT_TRUE(waitUntil([&] { return session.record->buffersOut.load() == 0; }, 3s))
        << "no captured image is held once the pipeline is down";
  }
  // What may stay are GLib's and GStreamer's process-wide workers: the system clock's thread, GLib's
  // worker context, and at most two idle threads that GLib's thread pools keep for reuse. An idle pool
  // thread keeps the name of the GStreamer task it ran last (for 15 s, GLib's idle time): the unused ones
  // are stopped first, so that a thread still listed is one that really runs.
  auto leftOver = [&] {
    g_thread_pool_stop_unused_threads();
    QStringList extra = threadNames();
    for (const QString& name : before) extra.removeOne(name);
    extra.removeOne(QStringLiteral("GstSystemClock"));
    extra.removeOne(QStringLiteral("gmain"));
    for (int i = 0; i < 2; ++i) {
      for (const QString& name : extra) {
        if (name.startsWith(QLatin1String("pool-"))) {
          extra.removeOne(name);
          break;
        }
      }
    }
    return extra;
  };
  EXPECT_TRUE(waitUntil([&] { return leftOver().isEmpty(); }, 5s)) << leftOver().join(' ').toStdString();
}

TEST(ScreenWebRTCBrowser, StreamsTheX11ScreenEvenWhileItStandsStill) {
  // The display of the test command (Xvfb 2560x1440): nothing moves on it, so the capture delivers one
  // image; the receiver still gets a picture and keeps getting one.
  Session session{QJsonArray{}, QJsonObject{}, makeX11ScreenCapture()};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();
  EXPECT_EQ(session.injector->screenSize(), QSizeF(2560, 1440));
  const QJsonObject first = waitForVideo(session.browser, 2);
  EXPECT_GE(first.value(QStringLiteral("framesDecoded")).toInt(), 2);
  EXPECT_EQ(first.value(QStringLiteral("frameWidth")).toInt(), 1920);
  EXPECT_EQ(first.value(QStringLiteral("frameHeight")).toInt(), 1080);
  test::pumpFor(2s);
  const QJsonObject later = waitForVideo(session.browser, 0);
  EXPECT_GT(later.value(QStringLiteral("framesDecoded")).toInt(), first.value(QStringLiteral("framesDecoded")).toInt());
  EXPECT_EQ(session.closedCount.load(), 0);
}

TEST(ScreenWebRTCBrowser, APictureThatComesLongAfterTheConnectionIsShown) {
  // The desktop portal delivers the first image, and tells the display's size, only once the person has
  // answered its dialog, which can be long after the supporter's offer was answered. Chromium then decoded
  // the pictures but its video element never presented one (videoWidth stayed 0): until the first image
  // the agent sends a black picture.
  auto record = std::make_shared<FakeScreenCapture::Record>();
  auto capture = std::make_unique<FakeScreenCapture>(record, 1920, 1080);
  capture->framesPerSecond = 30;
  capture->paused = true;
  capture->displayList = {{QStringLiteral("portal"), 0, 0, 0, 0, false}};
  FakeScreenCapture* screen = capture.get();
  Session session{QJsonArray{}, QJsonObject{}, std::move(capture)};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();
  ASSERT_TRUE(session.browser.waitFor(QStringLiteral("track"), 10s).has_value());
  const auto presented = [&](int width) {
    QJsonObject video;
    waitUntil([&] {
      video = waitForVideo(session.browser, 0, 1s);
      return video.value(QStringLiteral("videoWidth")).toInt() == width;
    }, 20s);
    return video;
  };
  const QJsonObject waiting = presented(640);
  EXPECT_EQ(waiting.value(QStringLiteral("videoWidth")).toInt(), 640) << QJsonDocument(waiting).toJson().constData();
  test::pumpFor(3s);

  ASSERT_TRUE(screen->onDisplaySize);
  screen->onDisplaySize(QSize(1920, 1080));
  screen->paused = false;
  const QJsonObject shown = presented(1920);
  EXPECT_EQ(shown.value(QStringLiteral("videoWidth")).toInt(), 1920) << QJsonDocument(shown).toJson().constData();
  EXPECT_EQ(shown.value(QStringLiteral("videoHeight")).toInt(), 1080);
  EXPECT_EQ(session.closedCount.load(), 0);
}

TEST(ScreenWebRTCBrowser, SendsVp8WhenTheOfferHasNoH264) {
  Session session{QJsonArray{}, QJsonObject{{"codecs", QJsonArray{"video/VP8"}}}};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();
  const QJsonObject video = waitForVideo(session.browser, 10);
  EXPECT_EQ(video.value(QStringLiteral("codec")).toString(), QStringLiteral("video/VP8"));
  EXPECT_GE(video.value(QStringLiteral("framesDecoded")).toInt(), 10);
  EXPECT_EQ(video.value(QStringLiteral("frameWidth")).toInt(), 1920);
  EXPECT_EQ(video.value(QStringLiteral("frameHeight")).toInt(), 1080);
}

TEST(ScreenWebRTCBrowser, AnOfferWithOnlyVp9IsRefusedWithAReasonAndNoAnswer) {
  Session session{QJsonArray{}, QJsonObject{{"codecs", QJsonArray{"video/VP9"}}}};
  ASSERT_TRUE(session.browser.start()) << session.browser.errors().toStdString();
  ASSERT_TRUE(waitUntil([&] { return !session.failures.empty(); }, 10s));
  EXPECT_EQ(session.failures, std::vector<SharingFailure>{SharingFailure::unsupportedVideo});
  test::pumpFor(500ms);
  for (const QJsonObject& payload : session.sentPayloads()) EXPECT_FALSE(payload.contains(QStringLiteral("sdp")));
  EXPECT_EQ(session.failures.size(), 1u);
}

TEST(ScreenWebRTCBrowser, ConnectsThroughATurnRelayOnly) {
  TurnRelay relay;
  ASSERT_TRUE(relay.start());
  Session session{relay.iceServers(),
                  QJsonObject{{"iceServers", relay.iceServers()}, {"iceTransportPolicy", "relay"}}};
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();

  auto pair = session.browser.request(QJsonObject{{"type", "pair"}}, QStringLiteral("pair"));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->value(QStringLiteral("local")).toString(), QStringLiteral("relay"));
  // The agent allocated on the relay too, with the user name and credential it was given. The browser's
  // relay candidate is enough to connect, so the agent's may still be on its way.
  const bool agentRelayCandidate = waitUntil([&] {
    return !session.sentCandidates().filter(QStringLiteral(" typ relay")).isEmpty();
  }, 10s);
  EXPECT_TRUE(agentRelayCandidate);

  const QJsonObject video = waitForVideo(session.browser, 30);
  EXPECT_GE(video.value(QStringLiteral("framesDecoded")).toInt(), 30);
  EXPECT_EQ(video.value(QStringLiteral("frameWidth")).toInt(), 1920);
  EXPECT_EQ(session.closedCount.load(), 0);
}

TEST(ScreenWebRTCBrowser, AsksTheStunServerItWasGivenAndOffersItsAnswerAsACandidate) {
  test::StunResponder stun;
  ASSERT_TRUE(stun.listen());
  Session session{stun.iceServers()};  // the browser has no STUN server: every request comes from the agent
  ASSERT_TRUE(session.connect()) << session.browser.errors().toStdString();

  // The mapped address only the STUN server knows reaches the browser as a server-reflexive candidate.
  const QString mapped = stun.mappedAddress();
  QString reflexive;
  waitUntil([&] {
    for (const QString& line : session.sentCandidates()) {
      if (line.contains(QStringLiteral(" typ srflx")) && line.contains(QLatin1Char(' ') + mapped + QLatin1Char(' '))) {
        reflexive = line;
      }
    }
    return !reflexive.isEmpty();
  }, 10s);
  EXPECT_GE(stun.bindingRequests(), 1);
  EXPECT_FALSE(reflexive.isEmpty()) << "no candidate with " << mapped.toStdString();
  EXPECT_EQ(session.closedCount.load(), 0);
}

}  // namespace
}  // namespace korventa
