/*
 * waitUntil() drives the event loop, and LineProcess depends on that: a child's output reaches
 * onLine only while events are processed or a QProcess wait runs. So a benchmark sets onLine,
 * starts the child, and tests in waitUntil() what onLine has recorded. The clocks have no
 * meaningful zero here: they are read twice and subtracted.
 */
#pragma once
// Pieces the streaming benchmarks share: waiting on the event loop, a child process that speaks lines,
// CPU and wall clocks, the machine's load and percentiles.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace korventa::bench {

// Tests `done` once more at the deadline, so a result from the last round of events still counts.
// A negative timeout never expires.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

// A child process that speaks JSON lines (or plain lines) on stdout.
class LineProcess : public QObject {
 public:
  std::function<void(const QByteArray& line)> onLine;

  LineProcess() {
    connect(&process_, &QProcess::readyReadStandardOutput, this, [this] {
      pending_ += process_.readAllStandardOutput();
      int newline;
      // One read can hold several lines or part of one: "ab\ncd" delivers "ab" and keeps "cd"
      // until its newline comes.
      while ((newline = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(newline);
        pending_.remove(0, newline + 1);
        if (onLine) onLine(line);
      }
    });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  }
  ~LineProcess() override { finish(); }
  bool start(const QString& program, const QStringList& arguments) {
    process_.start(program, arguments);
    return process_.waitForStarted(10000);
  }
  void write(const QJsonObject& object) {
    if (process_.state() == QProcess::Running) {
      process_.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    }
  }
  qint64 pid() const { return process_.processId(); }
  // Closing the child's input asks it to end by itself; terminate and then kill follow if it does
  // not, about 10 s at the longest. Lines can still reach onLine during the waits.
  void finish() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
      process_.terminate();
      if (!process_.waitForFinished(3000)) process_.kill();
      process_.waitForFinished(2000);
    }
  }
  void terminate() {
    process_.terminate();
    process_.waitForFinished(3000);
  }

 private:
  QProcess process_;
  QByteArray pending_;
};

// User plus system time of this process with all its threads; child processes are not included.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

inline double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline QString loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Interpolates between neighbours: for 10, 20, 30, 40 and p = 0.5 the rank is 1.5 and the result
// 25. `p` must lie in 0 to 1; no values give NAN.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double rank = p * (values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(rank));
  const auto high = static_cast<std::size_t>(std::ceil(rank));
  return values[low] + (values[high] - values[low]) * (rank - low);
}

}  // namespace korventa::bench
