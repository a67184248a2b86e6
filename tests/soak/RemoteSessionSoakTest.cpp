// Twenty remote sessions in a row through the whole agent: a real SupportSession with its signalling
// client, a TLS WebSocket server on 127.0.0.1 played by the test (it relays the signal payloads), the
// product's screen-sharing peer (GStreamer webrtcbin and the X11 capture of the test display) and
// headless Chromium as the supporter. The sessions end in turn by the server's "session-end", by the
// browser closing its peer connection and by the person hanging up.
//
// After the last one the process must hold no more file descriptors and threads than after the first
// one, and its resident memory must have stopped growing: the last quarter of the sessions may add no
// more than a few MB. (The first sessions do grow it: glibc gives each new thread of the media pipelines
// an arena of its own, up to eight per core, and keeps what it freed there for reuse.) The figures are
// printed.
#include "settings/SupportSettings.h"
#include "app/linux/LinuxWiring.h"
#include "session/SupportSession.h"
#include "signalling/SupportSignalClient.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/session/SessionFakes.h"
#include "tests/soak/ProcessFigures.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSignalServer.h"
#include "tests/support/RecordingInputEventPoster.h"
#include "tests/support/TestCertificates.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

// In a sanitizer build: lists the live heap by allocation stack, to show what holds memory.
extern "C" void __sanitizer_print_memory_profile(std::size_t top_percent, std::size_t max_contexts)
    __attribute__((weak));

namespace korventa {
namespace {

using namespace std::chrono_literals;
using Phase = SupportSession::Phase;
using test::waitUntil;

// KORVENTA_SOAK_SESSIONS may set another number when looking into a failure.
const int kSessions = qEnvironmentVariableIntValue("KORVENTA_SOAK_SESSIONS") > 0
                          ? qEnvironmentVariableIntValue("KORVENTA_SOAK_SESSIONS")
                          : 20;
constexpr double kRssGrowthLimitMb = 4.0;  // over the last quarter of the sessions

enum class Ending { serverEnds, browserCloses, hangUp };

const char* nameOf(Ending ending) {
  switch (ending) {
    case Ending::serverEnds: return "session-end";
    case Ending::browserCloses: return "browser close";
    case Ending::hangUp: return "hang-up";
  }
  return "";
}

QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

QJsonObject moveTo(double x, double y) {
  return QJsonObject{{"kind", "move"}, {"x", x},           {"y", y},           {"dx", 0},          {"dy", 0},
                     {"command", false}, {"option", false}, {"controlKey", false}, {"shift", false}};
}

class RemoteSessionSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates_.ok());
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    auto settings = std::make_shared<SupportSettings>(dir_.filePath(QStringLiteral("korventa/support.conf")));
    settings->setHost(server_.host());
    settings->setCaCertificatesPath(certificates_.caPath());
    SupportSession::Dependencies deps;
    deps.settings = settings;
    deps.permissions = std::make_shared<test::FakePermissions>();
    deps.attention = std::make_shared<test::FakeAttention>();
    deps.inputPoster = poster_;
    deps.makeScreenSharing = [](std::shared_ptr<RemoteInputInjector> injector) {
      return makeScreenWebRTC(std::move(injector));
    };
    deps.computerName = [] { return QStringLiteral("Soak"); };
    session_ = std::make_unique<SupportSession>(std::move(deps));

    // The server's relay: every "signal" the agent sends goes to the current browser.
    QObject::connect(&relay_, &QTimer::timeout, [this] {
      const QStringList received = server_.received();
      for (; relayed_ < received.size(); ++relayed_) {
        const QJsonObject message = parse(received.at(relayed_));
        if (message.value(QStringLiteral("type")).toString() == QLatin1String("signal") && browser_) {
          browser_->sendSignal(message.value(QStringLiteral("data")).toObject());
        }
      }
    });
    relay_.start(5);

    session_->start();
    ASSERT_TRUE(waitUntil([&] { return !server_.received().isEmpty(); }, 10s));
    server_.sendJson({{"type", "registered"}, {"deviceId", "soak-device"}, {"code", "1234"}});
    ASSERT_TRUE(waitUntil([&] { return session_->phase() == Phase::ready; }));
  }

  void TearDown() override {
    browser_.reset();
    relay_.stop();
  }

  bool serverReceived(const QString& type, const QString& sessionId) {
    for (const QString& text : server_.received()) {
      const QJsonObject m = parse(text);
      if (m.value(QStringLiteral("type")).toString() == type &&
          m.value(QStringLiteral("sessionId")).toString() == sessionId) {
        return true;
      }
    }
    return false;
  }

  // One remote session from the request to its end.
  void runSession(int number, Ending ending) {
    const QString id = QStringLiteral("soak-%1").arg(number);
    server_.sendJson({{"type", "connection-request"}, {"sessionId", id}, {"supporter", "Max"}});
    ASSERT_TRUE(waitUntil([&] { return session_->phase() == Phase::incoming; }));
    session_->approve();
    ASSERT_TRUE(waitUntil([&] { return serverReceived(QStringLiteral("accept"), id); }));
    server_.sendJson({{"type", "session-start"}, {"sessionId", id}, {"iceServers", QJsonArray{}}});
    ASSERT_TRUE(waitUntil([&] { return session_->phase() == Phase::connected; }));

    browser_ = std::make_unique<test::BrowserPeer>();
    browser_->onSignal = [this, id](const QJsonObject& payload) {
      server_.sendJson({{"type", "signal"}, {"sessionId", id}, {"data", payload}});
    };
    ASSERT_TRUE(browser_->start()) << browser_->errors().toStdString();
    ASSERT_TRUE(browser_->waitFor(QStringLiteral("channel"), 30s, [](const QJsonObject& e) {
      return e.value(QStringLiteral("state")).toString() == QLatin1String("open");
    })) << browser_->errors().toStdString();

    // The supporter's input arrives.
    const std::size_t before = poster_->events.size();
    QJsonArray messages;
    for (int i = 0; i < 3; ++i) {
      messages.append(QJsonObject{
          {"text", QString::fromUtf8(QJsonDocument(moveTo(0.1 * (i + 1), 0.5)).toJson(QJsonDocument::Compact))}});
    }
    ASSERT_TRUE(browser_->request(QJsonObject{{"type", "send"}, {"messages", messages}}, QStringLiteral("sent")));
    ASSERT_TRUE(waitUntil([&] { return poster_->events.size() >= before + 3; }, 10s));
    EXPECT_EQ(session_->phase(), Phase::connected);

    switch (ending) {
      case Ending::serverEnds:
        server_.sendJson({{"type", "session-end"}, {"sessionId", id}, {"reason", "soak"}});
        ASSERT_TRUE(waitUntil([&] { return session_->phase() == Phase::ready; }));
        EXPECT_EQ(session_->status(), SessionStatus::ended);
        EXPECT_EQ(session_->statusDetail(), QStringLiteral("soak"));
        break;
      case Ending::browserCloses:
        ASSERT_TRUE(browser_->request(QJsonObject{{"type", "close"}}, QStringLiteral("closed")));
        ASSERT_TRUE(waitUntil([&] { return session_->phase() == Phase::ready; }, 10s));
        EXPECT_EQ(session_->status(), SessionStatus::peerLost);
        break;
      case Ending::hangUp:
        session_->hangup();
        EXPECT_EQ(session_->phase(), Phase::ready);
        EXPECT_EQ(session_->status(), SessionStatus::hungUp);
        ASSERT_TRUE(waitUntil([&] { return serverReceived(QStringLiteral("hangup"), id); }));
        break;
    }
    EXPECT_FALSE(session_->sessionRunning());
    EXPECT_FALSE(session_->activeSessionId().has_value());
    browser_.reset();  // node and Chromium exit
    test::pumpFor(200ms);
    // A late report of the stopped peer must not disturb the next session.
    EXPECT_EQ(session_->phase(), Phase::ready);
  }

  test::TestCertificates certificates_;
  test::LoopbackSignalServer server_{certificates_};
  QTemporaryDir dir_;
  std::shared_ptr<test::RecordingInputEventPoster> poster_ = std::make_shared<test::RecordingInputEventPoster>();
  std::unique_ptr<SupportSession> session_;
  std::unique_ptr<test::BrowserPeer> browser_;
  QTimer relay_;
  qsizetype relayed_ = 0;
};

TEST_F(RemoteSessionSoak, TwentySessionsInARowLeaveNoDescriptorsThreadsOrMemoryBehind) {
  const test::ProcessFigures start = test::ProcessFigures::now();
  test::ProcessFigures afterFirst;
  test::ProcessFigures lateQuarter;
  const int lateNumber = kSessions - kSessions / 4;
  QElapsedTimer clock;
  clock.start();
  for (int number = 1; number <= kSessions; ++number) {
    const auto ending = static_cast<Ending>((number - 1) % 3);
    SCOPED_TRACE(testing::Message() << "session " << number << " ended by " << nameOf(ending));
    const qint64 began = clock.elapsed();
    runSession(number, ending);
    if (HasFatalFailure()) return;
    const test::ProcessFigures now = test::ProcessFigures::now();
    std::printf("session %2d (%s): %lld ms; fds %d threads %d RSS %.1f MB\n", number, nameOf(ending),
                static_cast<long long>(clock.elapsed() - began), now.fds, now.threads, now.rssMb());
    if (number == 1) {
      // The first session starts what lives for the process (GStreamer's registry and clock, GLib's
      // workers); the figures of the later ones are measured against it.
      test::pumpFor(1s);
      afterFirst = test::ProcessFigures::now();
    }
    if (number == lateNumber) lateQuarter = test::ProcessFigures::now();
  }

  // The pipelines' threads and descriptors go away shortly after each stop.
  test::ProcessFigures end;
  waitUntil([&] {
    end = test::ProcessFigures::now();
    return end.fds <= afterFirst.fds && end.threads <= afterFirst.threads;
  }, 15s);
  std::printf("soak sessions: %d sessions in %.1f s\n", kSessions, clock.elapsed() / 1000.0);
  std::printf("soak sessions: fds %d -> %d -> %d, threads %d -> %d -> %d, RSS %.1f -> %.1f -> %.1f -> %.1f MB "
              "(start -> after session 1 [-> after session %d] -> after session %d)\n",
              start.fds, afterFirst.fds, end.fds, start.threads, afterFirst.threads, end.threads, start.rssMb(),
              afterFirst.rssMb(), lateQuarter.rssMb(), end.rssMb(), lateNumber, kSessions);
  EXPECT_LE(end.fds, afterFirst.fds);
  EXPECT_LE(end.threads, afterFirst.threads);
  EXPECT_LE(end.rssMb() - lateQuarter.rssMb(), kRssGrowthLimitMb)
      << "largest mappings now:\n" << test::ProcessFigures::largestMappings(12).toStdString();
  if (HasFailure() && __sanitizer_print_memory_profile) __sanitizer_print_memory_profile(90, 12);
  EXPECT_EQ(poster_->events.size(), std::size_t(3 * kSessions));
}

}  // namespace
}  // namespace korventa
