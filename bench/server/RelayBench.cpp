// Whole-session relay latency of korventa-server on loopback: starts the server given on the command
// line with a fresh state directory, registers a pool of agents, then starts sessions at a fixed rate.
// Each session: a supporter's WebSocket opens, then (timed) connect → connection-request → accept →
// session-start → three signals each way, one after the other → hang-up → the supporter's session-end.
// Bounded by --sessions (and a time limit); prints p50/p90/p99/max and the server's CPU time.
//
//   korventa_relay_bench --server build/server/korventa-server [--rate 10] [--sessions 300] [--agents 20]
//       [--cluster postgresql://user@host/db]
// With --cluster two server processes run as nodes on that database: the agents on the first, the
// supporters on the second, so every message crosses between the nodes.

#include "bench/server/ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using korventa::bench::cpuSeconds;
using korventa::bench::percentile;

// Text that is not a JSON object gives an empty object here, so its "type" reads as an empty
// string and both message handlers pass over it.
QJsonObject parse(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }
void send(QWebSocket& socket, const QJsonObject& message) {
  socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// The supporter sends one signal on session-start and one more for each of the first two that come
// back; the third one back brings the hang-up, so both sides have then sent three.
constexpr int kSignalsEachWay = 3;

// One pooled agent connection, reused for session after session. It can be given a session only
// while it is not busy and holds a code.
struct Agent {
  std::unique_ptr<QWebSocket> socket;
  QString deviceId;
  QString code;
  bool busy = false;
};

class Bench : public QObject {
 public:
  // The rate must be above zero, since the schedule divides by it, and there must be at least one
  // agent; main clamps both.
  Bench(QSslConfiguration tls, QString agentBase, QString supporterBase, int agents, int sessions, double rate)
      : tls_(std::move(tls)), base_(std::move(agentBase)), supporterBase_(std::move(supporterBase)), agentCount_(agents),
        sessions_(sessions), rate_(rate) {}

  // Agents register one after the other: the server keeps only a few handshakes per address at once.
  void start() { addAgent(); }
  // Milliseconds of the successful sessions only, in the order they ended.
  const std::vector<double>& latencies() const { return latencies_; }
  int failed() const { return failed_; }
  bool done() const { return finished_ + failed_ >= sessions_; }

 private:
  std::unique_ptr<QWebSocket> socket() {
    auto s = std::make_unique<QWebSocket>();
    s->setSslConfiguration(tls_);
    return s;
  }

  void addAgent() {
    agents_.push_back(std::make_unique<Agent>());
    // The vector holds pointers, so this address stays good for the handlers below while later
    // agents make the vector grow.
    Agent* a = agents_.back().get();
    a->socket = socket();
    connect(a->socket.get(), &QWebSocket::connected, this, [a] { send(*a->socket, {{"type", "register"}, {"name", "Bench"}}); });
    connect(a->socket.get(), &QWebSocket::textMessageReceived, this, [this, a](const QString& text) { onAgent(a, parse(text)); });
    // Reported only while sessions are still outstanding; a connection closing after that has no
    // bearing on the result.
    connect(a->socket.get(), &QWebSocket::disconnected, this, [this, a] {
      if (!done()) std::fprintf(stderr, "agent %s gone: %d %s\n", qPrintable(a->deviceId), a->socket->closeCode(), qPrintable(a->socket->closeReason()));
    });
    a->socket->open(QUrl(base_ + "/korventa-support/ws"));
  }

  void onAgent(Agent* a, const QJsonObject& m) {
    const QString type = m.value("type").toString();
    if (type == "registered") {
      a->deviceId = m.value("deviceId").toString();
      a->code = m.value("code").toString();
      // Each reply opens the next agent's socket, and the one that brings the count to the full
      // pool starts the sessions, so no session is offered to a half-filled pool.
      if (++registered_ == agentCount_) startSessions();
      else addAgent();
    } else if (type == "code") {
      // The code can change during the run; sessions that connect later use the newest one.
      a->code = m.value("code").toString();
    } else if (type == "connection-request") {
      send(*a->socket, {{"type", "accept"}, {"sessionId", m.value("sessionId")}});
    } else if (type == "signal") {
      // One answer for each signal received keeps the exchange strictly alternating, so the
      // measured time holds three full round trips.
      send(*a->socket, {{"type", "signal"}, {"sessionId", m.value("sessionId")}, {"data", QJsonObject{{"from", "agent"}}}});
    } else if (type == "session-end") {
      a->busy = false;
    }
  }

  void startSessions() {
    std::fprintf(stderr, "%d agents registered; %d sessions at %.0f/s\n", agentCount_, sessions_, rate_);
    auto* pace = new QTimer(this);
    pace->setTimerType(Qt::PreciseTimer);
    // Session n, counted from 0, is due n * 1000 / rate ms after the clock starts. At 10/s, a tick
    // that comes late at 350 ms with two sessions started starts those due at 200 and 300 ms
    // together and leaves the one due at 400.
    connect(pace, &QTimer::timeout, this, [this, pace] {
      // Sessions start on schedule from a common clock, so a slow one does not slow the offered rate.
      while (started_ < sessions_ && clock_.elapsed() >= started_ * 1000.0 / rate_) startSession();
      if (started_ >= sessions_) pace->stop();
    });
    // Started before the timer, because the first tick already reads it.
    clock_.start();
    pace->start(1);
  }

  void startSession() {
    // Counted before an agent is looked for, so an attempt that finds none still uses up its place
    // in the schedule and the pacing loop moves on.
    ++started_;
    // Round robin from the one after the last: each agent stays far below the server's message rate limit.
    Agent* a = nullptr;
    // Looks at each agent once at most, wrapping at the end: with four agents and next_ at 3 the
    // order is 3, 0, 1, 2.
    for (size_t i = 0; i < agents_.size() && !a; ++i) {
      Agent* candidate = agents_[(next_ + i) % agents_.size()].get();
      if (!candidate->busy && !candidate->code.isEmpty()) a = candidate;
    }
    // Moves on by one place per session, whichever agent was picked.
    next_ = (next_ + 1) % agents_.size();
    if (!a) {
      std::fprintf(stderr, "no idle agent: the pool is too small for the rate\n");
      ++failed_;
      return;
    }
    a->busy = true;
    auto supporter = socket();
    // From here the socket belongs to its own handlers: finish hands it to deleteLater.
    QWebSocket* s = supporter.release();
    // The timer and the counter are on the heap because the handlers share them after this
    // function has returned; finish frees them.
    auto* timer = new QElapsedTimer;
    auto* signalsBack = new int(0);
    // Ends the session and may run only once, since it deletes what the handlers share. The time
    // is read before the timer goes, and the handlers are disconnected before close(), whose
    // disconnected signal would otherwise run finish again as a failure. deleteLater is needed
    // because this runs inside one of the socket's own signals.
    auto finish = [this, s, timer, signalsBack](bool ok) {
      if (ok) latencies_.push_back(timer->nsecsElapsed() / 1e6);
      else ++failed_;
      if (ok) ++finished_;
      delete timer;
      delete signalsBack;
      s->disconnect(this);
      s->close();
      s->deleteLater();
    };
    // A supporter the server closes before its session ended (a limit reached) fails the session.
    connect(s, &QWebSocket::disconnected, this, [this, s, a, finish] {
      std::fprintf(stderr, "supporter closed by the server: %d %s\n", s->closeCode(), qPrintable(s->closeReason()));
      // Frees the agent at once, without waiting for a session-end on its own socket.
      a->busy = false;
      finish(false);
    });
    // The clock starts once the WebSocket is open, which leaves the TCP and TLS handshakes out.
    // The agent's code is read here too, so one renewed during the handshake is the one sent.
    connect(s, &QWebSocket::connected, this, [s, a, timer] {
      timer->start();
      send(*s, {{"type", "connect"}, {"deviceId", a->deviceId}, {"code", a->code}, {"name", "Bench"}});
    });
    connect(s, &QWebSocket::textMessageReceived, this, [s, signalsBack, finish](const QString& text) {
      const QJsonObject m = parse(text);
      const QString type = m.value("type").toString();
      const QJsonValue id = m.value("sessionId");
      // The counter goes up only for signals, as session-start ends the test early. Returned
      // signals make it 1 and 2, each answered with another signal; at 3 the test fails and the
      // next branch hangs up.
      if (type == "session-start" || (type == "signal" && ++*signalsBack < kSignalsEachWay)) {
        send(*s, {{"type", "signal"}, {"sessionId", id}, {"data", QJsonObject{{"from", "supporter"}}}});
      } else if (type == "signal") {
        send(*s, {{"type", "hangup"}, {"sessionId", id}});
      } else if (type == "session-end" && m.value("reason").toString() == "supporter-hangup") {
        finish(true);
      } else if (type == "session-end" || type == "denied" || type == "rejected") {
        std::fprintf(stderr, "session failed: %s\n", qPrintable(text));
        finish(false);
      }
    });
    s->open(QUrl(supporterBase_ + "/korventa-support/supporter"));
  }

  QSslConfiguration tls_;
  QString base_;
  QString supporterBase_;
  int agentCount_;
  int sessions_;
  double rate_;
  std::vector<std::unique_ptr<Agent>> agents_;
  size_t next_ = 0;
  int registered_ = 0;
  int started_ = 0;
  int finished_ = 0;
  int failed_ = 0;
  QElapsedTimer clock_;
  std::vector<double> latencies_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser p;
  p.addHelpOption();
  const QCommandLineOption server("server", "The korventa-server program to measure.", "file");
  const QCommandLineOption rate("rate", "Sessions started per second (default 10).", "n", "10");
  const QCommandLineOption sessions("sessions", "Sessions in all (default 300, at most 100000).", "n", "300");
  const QCommandLineOption agents("agents", "Registered agents that take the sessions (default 20, at most 30).", "n", "20");
  const QCommandLineOption cluster("cluster", "Two nodes on this PostgreSQL database (postgresql://…): agents on the "
                                   "first, supporters on the second.", "database");
  p.addOptions({server, rate, sessions, agents, cluster});
  p.process(app);
  // Text that is not a number converts to 0, which the clamps here and below raise to the lower
  // bound instead of the default.
  const int sessionCount = std::clamp(p.value(sessions).toInt(), 1, 100000);
  const int agentCount = std::clamp(p.value(agents).toInt(), 1, 30);  // new IDs per address are limited to 30
  const double sessionRate = std::clamp(p.value(rate).toDouble(), 0.1, 1000.0);
  if (!p.isSet(server)) {
    std::fprintf(stderr, "--server is needed\n");
    return 2;
  }

  // Declared before the processes, so it is destroyed after them and the directory is removed only
  // once they are gone.
  QTemporaryDir state;
  const int nodeCount = p.isSet(cluster) ? 2 : 1;
  std::vector<std::unique_ptr<QProcess>> processes;
  // Sized once up front, because each readyRead handler keeps a reference to its element.
  std::vector<QByteArray> outputs(static_cast<size_t>(nodeCount));  // read all along, so the pipe never fills
  QStringList bases;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  for (int node = 0; node < nodeCount; ++node) {
    const QString dir = state.path() + QStringLiteral("/state%1").arg(node);
    // Port 0 lets the system pick a free port; the real one is read from the server's output
    // below.
    QStringList arguments{"--port", "0", "--listen", "127.0.0.1", "--state-dir", dir};
    if (p.isSet(cluster)) arguments << "--cluster" << "--database" << p.value(cluster);
    auto& process = *processes.emplace_back(std::make_unique<QProcess>());
    process.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray& output = outputs[static_cast<size_t>(node)];
    QObject::connect(&process, &QProcess::readyRead, [&] { output += process.readAll(); });
    process.start(p.value(server), arguments);
    QElapsedTimer wait;
    wait.start();
    // No event loop runs yet: waitForReadyRead itself emits readyRead, and that fills output. The
    // wait ends at the expected text, when the process exits, or after 20 seconds.
    while (!output.contains("agent endpoint") && process.state() != QProcess::NotRunning && wait.elapsed() < 20000) {
      process.waitForReadyRead(100);
    }
    const auto port = QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(output)).captured(1);
    if (port.isEmpty()) {
      std::fprintf(stderr, "the server did not start:\n%s\n", output.constData());
      return 1;
    }
    bases << "wss://127.0.0.1:" + port;
    QFile ca(dir + "/tls/ca.pem");
    ca.open(QIODevice::ReadOnly);
    // Certificates add up in one configuration, so with two nodes the same one serves agents and
    // supporters.
    tls.addCaCertificates(QSslCertificate::fromData(ca.readAll(), QSsl::Pem));
  }
  Bench bench(tls, bases.first(), bases.last(), agentCount, sessionCount, sessionRate);
  // Counts the server processes alone; with --cluster the database's own CPU time is not in the
  // sum.
  const auto cpuOfAll = [&] {
    double sum = 0;
    for (const auto& process : processes) sum += cpuSeconds(process->processId());
    return sum;
  };
  // Taken after start-up, so that cost is left out, but before the agents register, so their
  // handshakes are included.
  const double cpuBefore = cpuOfAll();
  bench.start();
  // Bounded in time too: the sessions' own time plus a minute.
  const qint64 limitMs = static_cast<qint64>(sessionCount / sessionRate * 1000) + 60000;
  QElapsedTimer run;
  run.start();
  while (!bench.done() && run.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // Read while the servers still run: once a process is gone its /proc entry is too, and
  // cpuSeconds would give 0.
  const double cpu = cpuOfAll() - cpuBefore;
  for (auto& process : processes) {
    process->terminate();
    process->waitForFinished(5000);
  }

  const auto& l = bench.latencies();
  std::printf("sessions %zu done, %d failed, offered %.1f/s\n", l.size(), bench.failed(), sessionRate);
  // With 300 latencies, p99 takes index 0.99 * 299 + 0.5 = 296.51, cut to 296: the 297th smallest.
  std::printf("whole session ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentile(l, 50), percentile(l, 90),
              percentile(l, 99), l.empty() ? 0.0 : *std::max_element(l.begin(), l.end()));
  std::printf("server CPU (%d node%s) %.2f s over %.1f s (%.2f ms per session)\n", nodeCount, nodeCount > 1 ? "s" : "",
              cpu, run.elapsed() / 1000.0, l.empty() ? 0.0 : cpu * 1000 / static_cast<double>(l.size()));
  return bench.failed() == 0 ? 0 : 1;
}
