// Load on the signalling server from outside, on loopback: starts the server program given with a fresh
// state directory, then several korventa_load_worker processes holding the agents, and measures in turn
// - the server's RSS empty and with every agent registered (per connection), and how fast they registered;
// - the server's CPU while every agent idles (pings answered) and the generator's own CPU per process;
// - whole sessions (request → accept → session-start → 3 signals each way → hang-up) at a given rate;
// - sessions per second and goodput when far more are offered than the server can do;
// - a restart: the time until every agent is back with the ID it had.
// With --nodes N and --database postgresql://… it starts N nodes of one cluster on that database: the
// agents are spread over the nodes, every supporter asks on another node than its agent's, and
// --kill-node SIGKILLs the first node and times until its agents are registered on the others again.
// Each phase is bounded in time. --check makes the exit code say whether every agent registered and
// every session completed (the short run in the test command); the figures themselves are not judged.
//
//   korventa_load_bench --server build/server/korventa-server --agents 5000 --workers 4 --idle 30
//       --rate 100 --seconds 10 --overload-rate 1000 --overload-seconds 5 --restart
//   korventa_load_bench --server … --nodes 3 --database 'postgresql://korventa@%2Ftmp%2Fpg/bench' --agents 30000
//       --workers 6 --kill-node

#include "bench/server/ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using korventa::bench::cpuSeconds;
using korventa::bench::cpuSecondsWithChildren;
using korventa::bench::percentile;
using korventa::bench::rssMb;

// A server or worker whose bench is killed goes with it instead of holding its connections.
void endWithParent(QProcess& process) {
  // The modifier runs in the child between fork and exec, since the death signal belongs to the
  // process that asks for it and stays set across the exec. It has to be installed before start().
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// The last status line of one worker. online and active are current values, the others only grow
// while the worker lives, so a phase has to subtract a reading taken before it.
struct WorkerStatus {
  int online = 0, registrations = 0, kept = 0, changed = 0, ok = 0, failed = 0, active = 0, probes = 0, probesFailed = 0;
  double cpu = 0;
};

// One finished session: ms runs from the open WebSocket to the end, setupMs is the time before
// that. A session whose connection never opened has its whole time in ms and 0 in setupMs.
struct Latency {
  double ms, setupMs;
  bool ok;
};

// Output is parsed only while the event loop or a waitFor… call runs, so status() is as old as the
// last line read that way; a worker writes one about every 250 ms.
class WorkerProcess {
 public:
  // The lambda holds this, so the object must stay at its address; Bench keeps each one behind a
  // unique_ptr for that.
  WorkerProcess(const QString& program, const QStringList& args) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithParent(process_);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
    process_.start(program, args);
  }
  // waitForFinished also pushes out the queued "quit". A worker that has not ended after 5 s is
  // killed, so clearing a list of workers takes them one after the other.
  ~WorkerProcess() {
    command("quit");
    if (!process_.waitForFinished(5000)) process_.kill();
  }
  // The line is only queued here; it reaches the worker once events are processed or a waitFor…
  // call runs.
  void command(const QByteArray& line) { process_.write(line + '\n'); }
  const WorkerStatus& status() const { return status_; }
  bool running() const { return process_.state() == QProcess::Running; }
  qint64 pid() const { return process_.processId(); }
  // Asks for the sessions finished since the previous call, as the worker forgets its results once
  // printed. waitForReadyRead triggers read(), which collects the "lat" lines and sets
  // latenciesDone_ at "end". If the worker dies or needs more than 30 s, what has arrived so far
  // is returned.
  std::vector<Latency> takeLatencies() {
    // Both are reset before the command goes out, or the "end" of an earlier call would finish
    // this one at once.
    latenciesDone_ = false;
    latencies_.clear();
    command("latencies");
    QElapsedTimer t;
    t.start();
    while (!latenciesDone_ && running() && t.elapsed() < 30000) process_.waitForReadyRead(100);
    return std::move(latencies_);
  }

 private:
  void read() {
    // A chunk can stop in the middle of a line; the rest stays in buffer_ until the next chunk
    // completes it.
    buffer_ += process_.readAllStandardOutput();
    for (qsizetype end; (end = buffer_.indexOf('\n')) >= 0;) {
      const QByteArray line = buffer_.left(end);
      buffer_.remove(0, end + 1);
      if (line.startsWith("status ")) parseStatus(line);
      else if (line.startsWith("lat ")) {
        // "lat 12.500 3.100 1" splits into four parts: the word, 12.5 ms for the session, 3.1 ms
        // of setup, and 1 for a completed one. A line with another number of parts is dropped.
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 4) latencies_.push_back({f[1].toDouble(), f[2].toDouble(), f[3] == "1"});
      } else if (line == "end") {
        latenciesDone_ = true;
      }
    }
  }
  // Fields are found by key, so their order does not matter. Words without '=' (the leading
  // "status") and keys not listed here (tlsfail, refused) are passed over, and a key that is
  // absent keeps its last value.
  void parseStatus(const QByteArray& line) {
    for (const QByteArray& pair : line.split(' ')) {
      const qsizetype eq = pair.indexOf('=');
      if (eq < 0) continue;
      const QByteArray key = pair.left(eq);
      const QByteArray value = pair.mid(eq + 1);
      if (key == "online") status_.online = value.toInt();
      else if (key == "registrations") status_.registrations = value.toInt();
      else if (key == "kept") status_.kept = value.toInt();
      else if (key == "changed") status_.changed = value.toInt();
      else if (key == "ok") status_.ok = value.toInt();
      else if (key == "failed") status_.failed = value.toInt();
      else if (key == "active") status_.active = value.toInt();
      else if (key == "probes") status_.probes = value.toInt();
      else if (key == "probesfailed") status_.probesFailed = value.toInt();
      else if (key == "cpu") status_.cpu = value.toDouble();
    }
  }

  QProcess process_;
  QByteArray buffer_;
  WorkerStatus status_;
  std::vector<Latency> latencies_;
  bool latenciesDone_ = false;
};

// done() is tested before the first wait, so a condition that already holds succeeds whatever the
// timeout. Between tests the event loop runs, and that is what brings in the workers' status lines
// the conditions look at.
bool waitUntil(const std::function<bool()>& done, qint64 timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Waits while something still moves: fails when `progress` has not changed for stallMs, and after
// half an hour in any case (agents refused and coming back move it for ever).
bool waitWhileMoving(const std::function<bool()>& done, const std::function<int()>& progress, qint64 stallMs) {
  // Any change of the value counts as movement, a fall as well as a rise. With a stallMs of 60000,
  // one registration every 50 s keeps the wait going, while a single gap of more than a minute
  // ends it.
  int last = progress();
  QElapsedTimer still, all;
  still.start();
  all.start();
  while (!done()) {
    if (all.elapsed() > 30 * 60000) return false;
    if (const int now = progress(); now != last) {
      last = now;
      still.restart();
    }
    if (still.elapsed() > stallMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Waits on a condition that never holds instead of sleeping, so worker output is still read and
// the statuses are fresh when the pause ends.
void pause(qint64 ms) {
  waitUntil([] { return false; }, ms);
}

// Holds the servers and workers through all phases. servers_, ports_ and killed_ share the node
// number as index and have to grow together.
class Bench {
 public:
  // temporary_ is declared before dir_ and so already exists when its path is read here; the order
  // of the two members matters.
  explicit Bench(QCommandLineParser& p) : p_(p), dir_(p.isSet("keep") ? p.value("keep") : temporary_.path()) {
    QDir().mkpath(dir_);
  }

  // Returns 2 for wrong usage, 1 when a node or the CA bundle fails, and otherwise what --check
  // asks for. Registration comes first because the other phases need agents online; the phases
  // that kill a server come last because they disturb the agents.
  int run() {
    // Text that is not a number reads as 0 and is then clamped. A worker refuses more than 25,000
    // agents, so 200,000 of them need at least 8 workers.
    agents_ = std::clamp(value("agents"), 0, 200000);
    workerCount_ = std::clamp(value("workers"), 1, 50);
    nodeCount_ = std::clamp(value("nodes"), 1, 16);
    if (nodeCount_ > 1 && !p_.isSet("database")) {
      std::fprintf(stderr, "--nodes needs --database postgresql://…\n");
      return 2;
    }
    // Port 0 lets the system choose a free port, which startServer reads back from the log. Each
    // node is listening before the next one starts.
    for (int node = 0; node < nodeCount_; ++node) {
      if (!startServer(node, 0)) return 1;
    }
    // Has to follow the start of the nodes: in a new state directory there is no ca.pem until its
    // node has run.
    if (!writeCaBundle()) return 1;
    pause(1000);
    // The baseline that registerAgents subtracts to get the memory per connection.
    const double emptyRss = serverRss();
    std::printf("server %s%s, %d node%s%s, empty: RSS %.1f MB\n", qPrintable(p_.value("server")),
                p_.isSet("server-env") ? qPrintable(" with " + p_.values("server-env").join(' ')) : "", nodeCount_,
                nodeCount_ > 1 ? "s" : "", p_.isSet("database") ? " on PostgreSQL (--cluster)" : "", emptyRss);
    std::fflush(stdout);

    // A failed phase does not stop the run; it is remembered in ok_ and the later phases are still
    // measured.
    if (!registerAgents(emptyRss)) ok_ = false;
    if (value("idle") > 0) idle(value("idle"));
    if (value("accept") > 0) accept(value("accept"));
    if (p_.value("rate").toDouble() > 0) {
      if (!sessions("sessions", p_.value("rate").toDouble(), p_.value("seconds").toDouble())) ok_ = false;
    }
    if (p_.value("overload-rate").toDouble() > 0) {
      // The result is left out of ok_ on purpose: sessions may fail when more are offered than the
      // server can do.
      sessions("overload", p_.value("overload-rate").toDouble(), p_.value("overload-seconds").toDouble());
    }
    if (p_.isSet("kill-node") && !killNode()) ok_ = false;
    if (p_.isSet("restart") && !restart()) ok_ = false;
    // The workers go before the servers; the other way round they would count their connections as
    // lost and start to reconnect.
    workers_.clear();
    for (size_t node = 0; node < servers_.size(); ++node) {
      if (killed_[node]) continue;
      servers_[node]->terminate();
      servers_[node]->waitForFinished(10000);
    }
    return p_.isSet("check") && !ok_ ? 1 : 0;
  }

 private:
  // An option without a value, or with text that is not a number, gives 0, which leaves out the
  // idle and accept phases.
  int value(const char* name) const { return p_.value(QLatin1String(name)).toInt(); }

  // One node uses "/state"; several use "/state0", "/state1" and so on, so that they do not share
  // their files.
  QString stateDir(int node) const { return dir_ + (nodeCount_ == 1 ? QStringLiteral("/state") : QStringLiteral("/state%1").arg(node)); }

  // The workers trust every node's own CA, or the one given with --ca (for nodes given --cert and --key).
  bool writeCaBundle() {
    // With --ca the loop below does not run at all, and the bundle is just a copy of that one
    // file.
    QStringList cas;
    if (p_.isSet("ca")) cas << p_.value("ca");
    for (int node = 0; node < nodeCount_ && !p_.isSet("ca"); ++node) cas << stateDir(node) + "/tls/ca.pem";
    QFile bundle(caFile());
    if (!bundle.open(QIODevice::WriteOnly)) return false;
    for (const QString& path : cas) {
      QFile ca(path);
      if (!ca.open(QIODevice::ReadOnly)) return false;
      // PEM certificates can simply be written one after another, and OpenSSL loads all of them
      // from the one file. A CA that cannot be read ends the run, since agents could not verify
      // that node.
      bundle.write(ca.readAll());
    }
    return true;
  }
  QString caFile() const { return dir_ + "/ca-bundle.pem"; }

  // The nodes still running, summed.
  double serverCpu() const {
    // Meant for differences between two readings. No phase that takes two of them kills a node in
    // between, so the sum covers the same nodes both times.
    double sum = 0;
    for (size_t node = 0; node < servers_.size(); ++node) {
      if (!killed_[node]) sum += cpuSeconds(servers_[node]->processId());
    }
    return sum;
  }
  // A killed node keeps its place with 0.0 instead of being left out, so that index and node
  // number still agree when two readings are subtracted.
  std::vector<double> nodeCpu() const {
    std::vector<double> out;
    for (size_t node = 0; node < servers_.size(); ++node) {
      out.push_back(killed_[node] ? 0.0 : cpuSeconds(servers_[node]->processId()));
    }
    return out;
  }
  double databaseCpu() const {
    // PostgreSQL serves each connection in a process of its own, so the postmaster alone would
    // show almost none of the work.
    return p_.isSet("database-pid") ? cpuSecondsWithChildren(p_.value("database-pid").toLongLong()) : 0.0;
  }
  double serverRss() const {
    double sum = 0;
    for (size_t node = 0; node < servers_.size(); ++node) {
      if (!killed_[node]) sum += rssMb(servers_[node]->processId());
    }
    return sum;
  }

  QStringList serverArguments(int node, quint16 port) const {
    QStringList args{"--port", QString::number(port), "--listen", "127.0.0.1", "--state-dir", stateDir(node)};
    // The database option brings --cluster with it, also for a single node.
    if (p_.isSet("database")) args << "--cluster" << "--database" << p_.value("database");
    args << p_.values("server-arg");
    if (!p_.isSet("no-limits")) {
      // The limits raised so that this many agents and supporters fit; the per-address ones are the defaults.
      const QString connections = QString::number(agents_ + 20000);
      // With 5000 agents this allows 25,000 connections and 5,100 agents, which leaves room for
      // the supporters' connections beside the agents'.
      args << "--max-connections" << connections << "--max-agents" << QString::number(agents_ + 100)
           << "--max-supporters" << "20000" << "--max-handshakes" << "1024" << "--listen-backlog" << "4096";
    }
    return args;
  }

  // Starts one node and returns once it reports that it listens. Port 0 means any free port; a
  // restart passes the old port, because the workers know only the ports they were started with.
  bool startServer(int node, quint16 port) {
    // A first start adds the node's place in all three vectors; a restart uses the place again.
    if (static_cast<size_t>(node) >= servers_.size()) {
      servers_.resize(static_cast<size_t>(node) + 1);
      ports_.resize(static_cast<size_t>(node) + 1, 0);
      killed_.resize(static_cast<size_t>(node) + 1, false);
    }
    // Taken only after the resize above, which may move the elements and would leave an earlier
    // reference dangling.
    auto& server_ = servers_[static_cast<size_t>(node)];
    killed_[static_cast<size_t>(node)] = false;
    server_ = std::make_unique<QProcess>();
    endWithParent(*server_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the first '=' separates: "A=b=c" sets A to "b=c".
    for (const QString& pair : p_.values("server-env")) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    server_->setProcessEnvironment(env);
    // Each start gets a log of its own, so the line searched for below cannot come from an earlier
    // start, and the earlier log stays readable.
    const QString log = dir_ + QStringLiteral("/server-%1.log").arg(++serverStarts_);
    server_->setStandardOutputFile(log);
    server_->setStandardErrorFile(log);
    server_->start(p_.value("server"), serverArguments(node, port));
    QRegularExpressionMatch match;
    // Also stops when the process has ended, so a server that exits at once is reported without
    // waiting the 30 s.
    const bool up = waitUntil([&] {
      QFile f(log);
      f.open(QIODevice::ReadOnly);
      match = QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(f.readAll()));
      return match.hasMatch() || server_->state() == QProcess::NotRunning;
    }, 30000);
    // up is true for a server that ended early too; only the match proves that it listens and
    // gives the port.
    if (!up || !match.hasMatch()) {
      QFile f(log);
      f.open(QIODevice::ReadOnly);
      std::fprintf(stderr, "the server did not start:\n%s\n", f.readAll().constData());
      return false;
    }
    ports_[static_cast<size_t>(node)] = static_cast<quint16>(match.captured(1).toUInt());
    return true;
  }

  // Sums the workers' last statuses. cpu is left at 0, because the figure of interest there is the
  // busiest single process, which workerCpu and busiestWorker give.
  WorkerStatus total() const {
    WorkerStatus t;
    for (const auto& w : workers_) {
      const WorkerStatus& s = w->status();
      t.online += s.online;
      t.registrations += s.registrations;
      t.kept += s.kept;
      t.changed += s.changed;
      t.ok += s.ok;
      t.failed += s.failed;
      t.active += s.active;
      t.probes += s.probes;
      t.probesFailed += s.probesFailed;
    }
    return t;
  }

  std::vector<double> workerCpu() const {
    std::vector<double> out;
    for (const auto& w : workers_) out.push_back(w->status().cpu);
    return out;
  }

  // The busiest generator process's share of one core between two readings.
  static double busiestWorker(const std::vector<double>& before, const std::vector<double>& after, double seconds) {
    double most = 0;
    // A worker whose CPU time went from 2.0 to 5.0 s within 10 s gives 0.3. It runs one loop in
    // one thread, so a value near 1 means the generator, not the server, may be what limits the
    // figures.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) most = std::max(most, (after[i] - before[i]) / seconds);
    return most;
  }

  bool registerAgents(double emptyRss) {
    const QString program = QCoreApplication::applicationDirPath() + "/korventa_load_worker";
    QStringList ports;
    // Each worker gets all ports in node order, so the position in this list is the node number
    // that "down 0" refers to later.
    for (quint16 port : ports_) ports << QString::number(port);
    QElapsedTimer t;
    t.start();
    const double cpu0 = serverCpu();
    for (int i = 0; i < workerCount_; ++i) {
      // The remainder goes to the first workers: 10 agents on 4 workers make 3, 3, 2 and 2.
      const int share = agents_ / workerCount_ + (i < agents_ % workerCount_ ? 1 : 0);
      // The worker number also selects the range of source addresses, so it must differ between
      // the processes.
      QStringList args{"--ports", ports.join(','), "--ca", caFile(), "--agents", QString::number(share),
                       "--worker", QString::number(i)};
      if (p_.isSet("client-groups")) args << "--groups" << p_.value("client-groups");
      workers_.push_back(std::make_unique<WorkerProcess>(program, args));
    }
    // The workers are new processes, so their CPU time counts from zero.
    const std::vector<double> wcpu0(workers_.size(), 0.0);
    // Registrations per second in each quarter of the agents, to show whether it slows with the store.
    std::vector<double> quarterAt;
    // Agents refused for a limit come back every 3 s: done when all are online at once.
    // A minute without a new registration means the server stopped taking agents.
    const bool all = waitWhileMoving([&] {
      const int n = total().online;
      // A loop, because one look can find several marks passed. For 5000 agents the marks are
      // 1250, 2500, 3750 and 5000 online.
      while (quarterAt.size() < 4 && n >= agents_ * static_cast<int>(quarterAt.size() + 1) / 4) {
        quarterAt.push_back(t.elapsed() / 1000.0);
      }
      return n >= agents_;
    }, [&] { return total().registrations; }, 60000);
    const double seconds = t.elapsed() / 1000.0;
    const double cpu = serverCpu() - cpu0;
    std::printf("agents: %d of %d online in %.1f s (%.0f/s; %d registrations) by %d generator processes; server CPU "
                "%.1f s (%.2f ms per registration); busiest generator %.0f%% of a core\n",
                total().online, agents_, seconds, total().online / seconds, total().registrations, workerCount_, cpu,
                cpu * 1000 / std::max(1, total().registrations), 100 * busiestWorker(wcpu0, workerCpu(), seconds));
    if (quarterAt.size() == 4 && agents_ >= 4) {
      std::printf("  registrations/s per quarter:");
      double previous = 0;
      for (double at : quarterAt) {
        // Marks passed in the same look have the same time; the lower bound avoids a division by
        // zero. With 5000 agents and marks at 2.0 s and 4.5 s this prints 1250/2.0 = 625 and
        // 1250/2.5 = 500.
        std::printf(" %.0f", agents_ / 4.0 / std::max(0.001, at - previous));
        previous = at;
      }
      std::printf("\n");
    }
    pause(2000);
    const double rss = serverRss();
    // The generator keeps its idle TLS connections on OpenSSL over the socket with released buffers: its
    // RSS per connection is what that way costs (the whole processes' RSS, so an upper bound).
    double generatorRss = 0;
    for (const auto& w : workers_) generatorRss += rssMb(w->pid());
    // From 20 MB empty to 120 MB with 5000 agents is 100 * 1024 / 5000 = 20.5 KB per connection.
    // With no agent online 0 is printed instead of dividing by zero.
    std::printf("server RSS with %d agents online: %.1f MB (%.1f KB per connection); generator RSS %.1f MB "
                "(%.1f KB per connection)\n",
                total().online, rss, total().online > 0 ? (rss - emptyRss) * 1024 / total().online : 0.0, generatorRss,
                total().online > 0 ? generatorRss * 1024 / total().online : 0.0);
    std::fflush(stdout);
    // The count is looked at again after the pause, so agents lost since they registered make the
    // phase fail.
    return all && total().online == agents_;
  }

  void idle(int seconds) {
    const double cpu0 = serverCpu();
    const std::vector<double> w0 = workerCpu();
    pause(seconds * 1000);
    const double cpu = serverCpu() - cpu0;
    // 1.5 s of CPU in 30 s is 0.05 cores, or 0.5 core-seconds per 10 s.
    std::printf("idle with %d agents online for %d s: server CPU %.2f s (%.3f cores, %.2f core-seconds per 10 s); "
                "busiest generator %.1f%% of a core\n",
                total().online, seconds, cpu, cpu / seconds, cpu * 10 / seconds,
                100 * busiestWorker(w0, workerCpu(), seconds));
    std::fflush(stdout);
  }

  void accept(int count) {
    const double cpu0 = serverCpu();
    const std::vector<double> nodes0 = nodeCpu();
    const double database0 = databaseCpu();
    const std::vector<double> w0 = workerCpu();
    QElapsedTimer t;
    t.start();
    for (size_t i = 0; i < workers_.size(); ++i) {
      const int n = static_cast<int>(workers_.size());
      workers_[i]->command("probes " + QByteArray::number(count / n + (static_cast<int>(i) < count % n ? 1 : 0)));
    }
    // The workers' probe counts are compared without a reading from before, which holds because
    // run() calls this phase once. A second call would need one, as sessions() has.
    waitUntil([&] { return total().probes + total().probesFailed >= count; }, 120000);
    // Contains up to about 250 ms of delay, since the end is seen only in the next status line.
    const double seconds = t.elapsed() / 1000.0;
    const double cpu = serverCpu() - cpu0;
    std::printf("accept: %d WebSockets opened (TCP, TLS, upgrade) and closed, %d failed, in %.1f s with %d agents online: "
                "%.0f/s; server CPU %.2f ms each; busiest generator %.0f%% of a core\n",
                total().probes, total().probesFailed, seconds, total().online, total().probes / seconds,
                cpu * 1000 / std::max(1, total().probes), 100 * busiestWorker(w0, workerCpu(), seconds));
    std::fflush(stdout);
  }

  // Shares the rate and the count among the workers, waits until that many sessions have ended,
  // then fetches their times. True only if every offered session completed.
  bool sessions(const char* label, double rate, double seconds) {
    const WorkerStatus before = total();
    // 100/s for 10 s makes 1000 sessions; a product below 1 still starts one, so the count is
    // never zero.
    const int count = std::max(1, static_cast<int>(rate * seconds));
    const double cpu0 = serverCpu();
    const std::vector<double> nodes0 = nodeCpu();
    const double database0 = databaseCpu();
    const std::vector<double> w0 = workerCpu();
    QElapsedTimer t;
    t.start();
    for (size_t i = 0; i < workers_.size(); ++i) {
      // With 4 workers, 1000 sessions at 100/s become 250 sessions at 25/s in each of them.
      const int share = count / static_cast<int>(workers_.size()) + (static_cast<int>(i) < count % static_cast<int>(workers_.size()) ? 1 : 0);
      workers_[i]->command(QByteArray("sessions ") + QByteArray::number(rate / static_cast<double>(workers_.size())) + ' ' +
                           QByteArray::number(share));
    }
    // Every session ends by itself within 30 s (a worker gives up on it then).
    waitUntil([&] { return total().ok + total().failed - before.ok - before.failed >= count; },
              static_cast<qint64>(seconds * 1000) + 40000);
    // Read before the latencies are fetched, so the time for that transfer does not lower the
    // rate.
    const double elapsed = t.elapsed() / 1000.0;
    const double cpu = serverCpu() - cpu0;
    const double busiest = busiestWorker(w0, workerCpu(), elapsed);
    std::vector<double> ms, setup;
    int failed = 0;
    for (auto& w : workers_) {
      for (const Latency& l : w->takeLatencies()) {
        // Failed sessions are only counted: one that ran into its 30 s limit would distort the
        // percentiles.
        if (!l.ok) {
          ++failed;
          continue;
        }
        ms.push_back(l.ms);
        setup.push_back(l.setupMs);
      }
    }
    // Sessions done per second are taken over the time really needed: 1000 sessions offered over
    // 10 s but finished after 12.5 s give 80/s. The CPU of failed sessions is included in the cost
    // per completed one.
    std::printf("%s: %.0f/s offered for %.0f s with %d agents online: %zu done, %d failed in %.1f s (%.0f done/s); "
                "whole session ms p50 %.1f p90 %.1f p99 %.1f max %.1f; TCP+TLS+WebSocket open before it p50 %.1f p99 "
                "%.1f; server CPU %.2f ms per session; busiest generator %.0f%% of a core\n",
                label, rate, seconds, total().online, ms.size(), failed, elapsed, static_cast<double>(ms.size()) / elapsed,
                percentile(ms, 50), percentile(ms, 90), percentile(ms, 99),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), percentile(setup, 50), percentile(setup, 99),
                ms.empty() ? 0.0 : cpu * 1000 / static_cast<double>(ms.size()), 100 * busiest);
    const std::vector<double> nodes = nodeCpu();
    std::printf("  CPU in cores over the phase: nodes");
    for (size_t node = 0; node < nodes.size(); ++node) std::printf(" %.2f", (nodes[node] - nodes0[node]) / elapsed);
    if (p_.isSet("database-pid")) std::printf("; PostgreSQL %.2f", (databaseCpu() - database0) / elapsed);
    std::printf("\n");
    std::fflush(stdout);
    // Both tests are needed: a session whose result never arrived is neither in failed nor in ms.
    return failed == 0 && static_cast<int>(ms.size()) == count;
  }

  // SIGKILL of the first node: its agents lose it, come back 3 s later on the other nodes and register
  // there with their IDs. Done when every agent is online again; no agent may get a new ID.
  bool killNode() {
    const WorkerStatus before = total();
    servers_[0]->kill();
    servers_[0]->waitForFinished(10000);
    // From here on the sums over the nodes skip this one, whose process no longer exists.
    killed_[0] = true;
    QElapsedTimer t;
    t.start();
    // Only the supporters need to be told; the agents notice the broken connection themselves and
    // move on.
    for (auto& w : workers_) w->command("down 0");
    int fewest = before.online;
    // Stays -1, and is printed so, when the agents do not all come back in time.
    double allBackAt = -1;
    // online is part of the progress value, so the agents dropping out counts as movement too,
    // before any of them has registered again.
    const bool all = waitWhileMoving([&] {
      const WorkerStatus now = total();
      fewest = std::min(fewest, now.online);
      // The fall must be seen first: right after the kill the statuses are still old and show
      // everyone online, which would end the wait at once. If 30,000 were online and the lowest
      // reading is 20,000, the report says 10,000 lost it.
      if (fewest < before.online && now.online >= agents_) allBackAt = t.elapsed() / 1000.0;
      return allBackAt >= 0;
    }, [&] { return total().registrations + total().online; }, 60000);
    const WorkerStatus after = total();
    std::printf("node killed (SIGKILL, %d of %d nodes left): %d agents lost it, all %d online again after %.1f s; "
                "%d back with their ID, %d with a new one; server CPU and RSS now of the others: RSS %.1f MB\n",
                nodeCount_ - 1, nodeCount_, before.online - fewest, after.online, allBackAt, after.kept - before.kept,
                after.changed - before.changed, serverRss());
    std::fflush(stdout);
    return all && after.changed == before.changed;
  }

  bool restart() {
    const WorkerStatus before = total();
    servers_[0]->kill();
    servers_[0]->waitForFinished(10000);
    // Started before the new process, so the times below contain the server's own start.
    QElapsedTimer t;
    t.start();
    // Same port and same state directory as before: the agents try the ports they know and present
    // the IDs they were given.
    if (!startServer(0, ports_[0])) return false;
    const double listening = t.elapsed() / 1000.0;
    // kept rises only when an agent registers again and gets its old ID, so unlike in killNode old
    // statuses cannot end this wait early.
    const bool all = waitWhileMoving([&] { return total().kept - before.kept >= agents_; },
                                     [&] { return total().registrations; }, 60000);
    std::printf("restart (killed, started again): listening after %.1f s; %d of %d agents back with their ID after "
                "%.1f s, %d with a new one; agents retry every 3 s\n",
                listening, total().kept - before.kept, agents_, t.elapsed() / 1000.0, total().changed - before.changed);
    std::fflush(stdout);
    return all && total().changed == before.changed;
  }

  QCommandLineParser& p_;
  // Declared before the processes and so destroyed after them; the directory is not removed while
  // a server still writes to it.
  QTemporaryDir temporary_;
  QString dir_;  // the server's state directory and its logs
  std::vector<std::unique_ptr<QProcess>> servers_;  // the nodes
  std::vector<quint16> ports_;
  // Set by killNode and cleared by startServer; the sums and the shutdown at the end of run() skip
  // these nodes.
  std::vector<bool> killed_;
  int nodeCount_ = 1;
  int serverStarts_ = 0;
  int agents_ = 0;
  int workerCount_ = 1;
  // Declared after servers_, so that on an early return the workers are also destroyed before the
  // servers.
  std::vector<std::unique_ptr<WorkerProcess>> workers_;
  bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  // Needed before anything else: the processes' signals and the waits depend on its event loop,
  // and the path of the worker program comes from it.
  QCoreApplication app(argc, argv);
  QCommandLineParser p;
  p.addHelpOption();
  p.addOptions({
      {"server", "The server program to measure.", "file"},
      {"server-env", "NAME=VALUE in the server's environment (repeatable).", "pair"},
      {"server-arg", "One more argument for the server (repeatable).", "arg"},
      {"no-limits", "Start the server with its own limits (for a program without the limit options)."},
      {"agents", "Agents to register (default 1000).", "n", "1000"},
      {"workers", "Generator processes (default 4).", "n", "4"},
      {"idle", "Seconds to measure the server idle with every agent online (default 0: skip).", "s", "0"},
      {"accept", "Bare WebSockets to open and close as fast as the server takes them (default 0: skip).", "n", "0"},
      {"rate", "Sessions per second of the latency phase (default 0: skip).", "n", "0"},
      {"seconds", "Length of the latency phase (default 10).", "s", "10"},
      {"overload-rate", "Sessions per second offered in the overload phase (default 0: skip).", "n", "0"},
      {"overload-seconds", "Length of the overload phase (default 5).", "s", "5"},
      {"restart", "Kill and restart the server (the first node), and time the agents' return."},
      {"nodes", "Server nodes of one cluster (default 1; more need --database).", "n", "1"},
      {"database", "Run the nodes with --cluster on this PostgreSQL database (postgresql://…).", "url"},
      {"database-pid", "Process ID of the PostgreSQL server (its postmaster): its CPU and its backends' in each "
                       "session phase.", "pid"},
      {"kill-node", "SIGKILL the first node and time until its agents are online on the others."},
      {"ca", "The CA the generator trusts, when the nodes get their certificate with --server-arg (--cert, --key).", "file"},
      {"client-groups", "Key exchange groups the generator offers, e.g. X25519:P-256 as browsers do (default: the "
                        "system's OpenSSL configuration).", "list"},
      {"keep", "Keep the server's state and logs in this directory (default: a temporary one).", "dir"},
      {"check", "Exit 1 unless every agent registered and every session completed."},
  });
  // Ends the program itself on --help or an unknown option.
  p.process(app);
  if (!p.isSet("server")) {
    std::fprintf(stderr, "--server is needed\n");
    return 2;
  }
  // The temporary Bench is destroyed within this statement, while app still exists for the
  // processes it has to end.
  return Bench(p).run();
}
