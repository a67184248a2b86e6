// The agent against a signalling server that goes away and comes back twenty times: a real
// SupportSession with its real client and the product's reconnect delay, and a TLS WebSocket server on
// 127.0.0.1 that is restarted on the same port.
//
// Each restart must give exactly one connect attempt per down report, each 3.0 s after its report, and a
// registration under the device ID the server assigned the first time. Afterwards the client holds one
// socket and the process no more file descriptors than after the first round.
#include "settings/SupportSettings.h"
#include "session/SupportSession.h"
#include "signalling/SupportSignalClient.h"
#include "tests/session/SessionFakes.h"
#include "tests/soak/ProcessFigures.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSignalServer.h"
#include "tests/support/RecordingInputEventPoster.h"
#include "tests/support/TestCertificates.h"

#include <QChildEvent>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

constexpr int kRestarts = 20;
const QString kDeviceId = QStringLiteral("soak-device-4711");

// Times (ms on one clock) at which the client started a connection: it makes one new socket, as its
// child, for every connect().
class ConnectAttempts : public QObject {
 public:
  ConnectAttempts(QObject* client, const QElapsedTimer& clock) : clock_(clock) { client->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) times.push_back(clock_.nsecsElapsed() / 1e6);
    return false;
  }
  std::vector<double> times;

 private:
  const QElapsedTimer& clock_;
};

QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

TEST(SoakTest, TwentyServerRestartsReconnectOnceThreeSecondsAfterEachDownReport) {
  test::TestCertificates certificates;
  ASSERT_TRUE(certificates.ok());
  test::LoopbackSignalServer server(certificates);
  ASSERT_TRUE(server.listen());

  QTemporaryDir dir;
  auto settings = std::make_shared<SupportSettings>(dir.filePath(QStringLiteral("korventa/support.conf")));
  settings->setHost(server.host());
  settings->setCaCertificatesPath(certificates.caPath());
  SupportSession::Dependencies deps;
  deps.settings = settings;
  deps.permissions = std::make_shared<test::FakePermissions>();
  deps.attention = std::make_shared<test::FakeAttention>();
  deps.inputPoster = std::make_shared<test::RecordingInputEventPoster>();
  deps.computerName = [] { return QStringLiteral("Soak"); };
  // deps.reconnectDelay keeps the product's value.
  ASSERT_EQ(deps.reconnectDelay, 3000ms);
  SupportSession session(std::move(deps));
  SupportSignalClient& client = session.signalClient();

  QElapsedTimer clock;
  clock.start();
  std::vector<double> downReports;
  client.onState = [&, inner = client.onState](bool up) {
    if (!up) downReports.push_back(clock.nsecsElapsed() / 1e6);
    inner(up);
  };

  // First contact: the server assigns the device ID.
  session.start();
  ASSERT_TRUE(waitUntil([&] { return !server.received().isEmpty(); }, 10s));
  EXPECT_FALSE(parse(server.received().first()).contains(QStringLiteral("deviceId")));
  server.sendJson({{"type", "registered"}, {"deviceId", kDeviceId}, {"code", "code-0"}});
  ASSERT_TRUE(waitUntil([&] { return session.phase() == SupportSession::Phase::ready; }));
  ASSERT_TRUE(downReports.empty());

  ConnectAttempts attempts(&client, clock);
  const test::ProcessFigures before = test::ProcessFigures::now();
  test::ProcessFigures afterFirst;
  int registrations = 0;

  for (int round = 1; round <= kRestarts; ++round) {
    SCOPED_TRACE(round);
    server.clearReceived();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(waitUntil([&] { return !session.online(); }, 10s));
    // The agent comes back by itself and registers under the device ID it was given.
    ASSERT_TRUE(waitUntil([&] { return !server.received().isEmpty(); }, 15s));
    for (const QString& text : server.received()) {
      const QJsonObject message = parse(text);
      EXPECT_EQ(message.value(QStringLiteral("type")).toString(), QStringLiteral("register")) << text.toStdString();
      EXPECT_EQ(message.value(QStringLiteral("deviceId")).toString(), kDeviceId) << text.toStdString();
      EXPECT_EQ(message.value(QStringLiteral("name")).toString(), QStringLiteral("Soak"));
      ++registrations;
    }
    const QString code = QStringLiteral("code-%1").arg(round);
    server.sendJson({{"type", "registered"}, {"deviceId", kDeviceId}, {"code", code}});
    ASSERT_TRUE(waitUntil([&] { return session.phase() == SupportSession::Phase::ready && session.code() == code; }));
    if (round == 1) afterFirst = test::ProcessFigures::now();
  }

  // Let every attempt that is still due be made (there must be none), then compare.
  test::pumpFor(3500ms);
  EXPECT_TRUE(session.online());
  EXPECT_EQ(session.deviceId(), kDeviceId);
  EXPECT_EQ(settings->deviceId(), std::optional<QString>(kDeviceId));
  EXPECT_GE(registrations, kRestarts);

  ASSERT_EQ(attempts.times.size(), downReports.size()) << "one connect attempt per down report";
  std::vector<double> delays;
  for (std::size_t i = 0; i < downReports.size(); ++i) delays.push_back(attempts.times[i] - downReports[i]);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(delays[i], 2995.0);  // never early (timer resolution aside)
    EXPECT_LE(delays[i], 3750.0);  // and not much later, even on a busy machine
  }
  const auto [minDelay, maxDelay] = std::minmax_element(delays.begin(), delays.end());

  // The retired sockets are gone: one socket left, and no descriptor per round.
  EXPECT_EQ(client.findChildren<QWebSocket*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
  const test::ProcessFigures after = test::ProcessFigures::now();
  EXPECT_LE(after.fds, afterFirst.fds + 2);

  std::printf("soak restarts: %d restarts, %zu down reports, %zu connect attempts, %d registrations; delay after "
              "down report min %.1f ms max %.1f ms\n",
              kRestarts, downReports.size(), attempts.times.size(), registrations, *minDelay, *maxDelay);
  std::printf("soak restarts: fds %d -> %d (after round 1: %d), threads %d -> %d, RSS %.1f -> %.1f MB\n", before.fds,
              after.fds, afterFirst.fds, before.threads, after.threads, before.rssMb(), after.rssMb());
}

}  // namespace
}  // namespace korventa
