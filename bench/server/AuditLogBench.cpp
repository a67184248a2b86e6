// What writing the audit trail costs the server's event loop, run by hand:
//   build/bench/server/korventa_audit_bench [--events N]
// Records N events through the audit log (the writer thread) and reports the time of each record()
// call on the calling thread and how long the writer took to have them all on disk; then, for
// comparison, the same events written one by one on the calling thread.
#include "server/audit/AuditLog.h"
#include "server/audit/AuditTable.h"
#include "server/store/Database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace korventa::server;

namespace {

AuditEvent sample(int i) {
  AuditEvent e;
  e.kind = AuditEvent::Kind::request;
  e.atMs = 1767225600000 + i;
  e.sessionId = QStringLiteral("session-%1").arg(i);
  e.deviceId = QStringLiteral("%1").arg(100000000 + i % 1000);
  e.typedName = QStringLiteral("Erika Muster");
  e.address = QStringLiteral("203.0.113.7");
  return e;
}

double percentile(std::vector<qint64> ns, double p) {
  std::sort(ns.begin(), ns.end());
  return ns[static_cast<size_t>(p * static_cast<double>(ns.size() - 1))] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int events = 20000;
  const QStringList args = app.arguments();
  if (const qsizetype i = args.indexOf("--events"); i > 0 && i + 1 < args.size()) events = args[i + 1].toInt();
  QTemporaryDir dir;
  const QString path = dir.filePath("korventa.sqlite");

  {
    AuditLog log([&](QString* error) { return Database::open(path, error); });
    QString error;
    if (!log.start(&error)) {
      std::fprintf(stderr, "%s\n", qPrintable(error));
      return 1;
    }
    std::vector<qint64> calls;
    calls.reserve(static_cast<size_t>(events));
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < events; ++i) {
      QElapsedTimer t;
      t.start();
      log.record(sample(i));
      calls.push_back(t.nsecsElapsed());
    }
    const qint64 recordedMs = total.elapsed();
    log.flush();
    const qint64 writtenMs = total.elapsed();
    std::printf("audit log, %d events: record() median %.2f us, p99 %.2f us, max %.1f us; all recorded after %lld ms, "
                "all written after %lld ms (%.0f events/s)\n",
                events, percentile(calls, 0.5), percentile(calls, 0.99), percentile(calls, 1.0), recordedMs, writtenMs,
                events * 1000.0 / std::max<qint64>(writtenMs, 1));
  }
  {
    QString error;
    auto db = Database::open(dir.filePath("direct.sqlite"), &error);
    prepareAuditTable(db->connection());
    const int direct = std::min(events, 2000);
    std::vector<qint64> calls;
    for (int i = 0; i < direct; ++i) {
      QElapsedTimer t;
      t.start();
      appendAuditEvents(db->connection(), {sample(i)}, &error);
      calls.push_back(t.nsecsElapsed());
    }
    std::printf("written one by one on the calling thread, %d events: median %.1f us, p99 %.1f us, max %.1f us\n", direct,
                percentile(calls, 0.5), percentile(calls, 0.99), percentile(calls, 1.0));
  }
  return 0;
}
