// Registrations against the device store with many devices already stored, the way the signalling
// server makes them on its one thread: a known device claims its ID by secret and is confirmed, a new
// one is handed a fresh ID. Prints registrations per second (until every write is in the database) and
// how long the event loop is held by one registration, and by anything, at a steady 2,000/s.
//
//   build/bench/server/korventa_store_bench --devices 100000 --registrations 20000
//   build/bench/server/korventa_store_bench --database postgresql://user@%2Frun%2Fpostgresql/bench …
//
// Built with KORVENTA_STORE_BENCH_JSON against the JSON file store of earlier servers (see
// bench/results/2027-01-03-server-store.md), the same program measures that store.
#include "bench/BenchSupport.h"
#include "server/DeviceStore.h"
#include "server/Secrets.h"

#ifndef KORVENTA_STORE_BENCH_JSON
#include "server/devices/DeviceTables.h"
#include "server/devices/SqlDeviceStore.h"
#include "server/store/Database.h"
#include "server/store/SchemaMigrations.h"

#include <QSqlError>
#include <QSqlQuery>
#endif

#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace korventa::bench {
namespace {

using server::DeviceStore;

// IDs step by 7 from 100,000,000, so index 3 is 100000021. The fill and registerOne() both derive
// ID and secret from the index, so no list of stored devices has to be kept.
QString storedId(int i) { return QString::number(100'000'000 + i * 7); }
QString storedSecret(int i) { return QStringLiteral("secret-%1").arg(i); }

#ifdef KORVENTA_STORE_BENCH_JSON
// Offers the same members as the SQL variant below, so flatOut(), paced() and main() compile
// unchanged against either store.
class BenchStore {
 public:
  bool open(const QString& dir, const QString&, int devices, QString*) {
    const QString path = dir + "/devices.json";
    QJsonObject entries;
    for (int i = 0; i < devices; ++i) {
      entries.insert(storedId(i), QJsonObject{{"lastSeen", double(QDateTime::currentSecsSinceEpoch())},
                                              {"secretHash", QString::fromLatin1(DeviceStore::hashSecret(storedSecret(i)))}});
    }
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(QJsonObject{{"format", 2}, {"legacyClaimsUntil", 0}, {"devices", entries}}).toJson());
    f.close();
    // The file is closed, and so flushed, before the store is built from its path.
    store_ = std::make_unique<DeviceStore>(path);
    return true;
  }
  DeviceStore& store() { return *store_; }
  // Returns at once, so with this store the clock in flatOut() stops right after the last call.
  bool drain() { return true; }
  QString name() const { return QStringLiteral("JSON file (devices.json)"); }

 private:
  std::unique_ptr<DeviceStore> store_;
};
#else
class BenchStore {
 public:
  // Fills the tables with plain SQL instead of registering each device, then opens the store over
  // them. On failure it returns false and the reason is in *error.
  bool open(const QString& dir, const QString& where, int devices, QString* error) {
    const auto location = server::parseDatabaseLocation(where, dir + "/korventa.sqlite", error);
    if (!location) return false;
    location_ = location->describe();
    database_ = server::Database::open(*location, error);
    if (!database_) return false;
    QSqlDatabase& db = database_->connection();
    // The schema has to be in place before the first insert below.
    const server::MigrationResult migrated =
        server::applyMigrations(db, server::devices::kComponent, server::devices::migrations());
    if (!migrated.ok) {
      *error = migrated.error;
      return false;
    }
    // One transaction spans all the batches; without it every INSERT would be committed on its own
    // and the fill would take far longer.
    db.transaction();
    for (int start = 0; start < devices; start += server::devices::kRowsPerInsert) {
      // The last batch may be shorter: if kRowsPerInsert were 500, 1,200 devices would go in as
      // 500, 500 and 200.
      const int end = std::min(devices, start + server::devices::kRowsPerInsert);
      QSqlQuery q(db);
      // A row takes four bound values and a literal 0. Binding is by position, so the four
      // addBindValue() calls must keep their order and run once for each row of the batch.
      q.prepare(server::devices::insertRows(end - start, "(?, ?, ?, ?, 0)"));
      for (int i = start; i < end; ++i) {
        q.addBindValue(storedId(i));
        q.addBindValue(QString::fromLatin1(DeviceStore::hashSecret(storedSecret(i))));
        q.addBindValue(QDateTime::currentMSecsSinceEpoch());
        q.addBindValue(QDateTime::currentMSecsSinceEpoch());
      }
      if (!q.exec()) {
        *error = q.lastError().text();
        return false;
      }
    }
    db.commit();
    // Opened only after the commit, so the store starts with the devices already there.
    store_ = server::SqlDeviceStore::open(*database_, {}, error);
    return store_ != nullptr;
  }
  server::SqlDeviceStore& store() { return *store_; }
  // Waiting for allWritten() is what makes the time in flatOut() cover the writes and not just the
  // calls.
  bool drain() { return waitUntil([this] { return store_->allWritten(); }, 120'000); }
  QString name() const { return location_; }

 private:
  QString location_;
  std::unique_ptr<server::Database> database_;
  // Declared after database_, so it is destroyed before the database it was opened on.
  std::unique_ptr<server::SqlDeviceStore> store_;
};
#endif

struct Phase {
  double seconds = 0;         // until every write is stored
  std::vector<double> callMs;  // one registration on the event loop
};

// A known device: claims its ID by secret, is confirmed. A new one: gets a fresh ID.
template <typename Store>
double registerOne(Store& store, bool known, int devices) {
  // The span also takes in building the ID and secret or, for a new device, the random token and
  // its hash. Writes the store finishes later are not in it.
  const double start = monotonicSeconds();
  if (known) {
    // Draws from 0 to devices - 1, exactly the indices that were filled, so devices must be at
    // least 1. The same device can come up more than once.
    const int i = QRandomGenerator::global()->bounded(devices);
    // Any other result ends the program, because figures from failed claims would not measure a
    // registration.
    if (store.claim(storedId(i), storedSecret(i)) != DeviceStore::Claim::bySecret) {
      std::fprintf(stderr, "device %d lost its ID\n", i);
      std::exit(1);
    }
    store.confirm(storedId(i), {});
  } else if (store.assignNew(DeviceStore::hashSecret(server::randomToken(32))).isEmpty()) {
    std::fprintf(stderr, "no new ID\n");
    std::exit(1);
  }
  return (monotonicSeconds() - start) * 1000;
}

Phase flatOut(BenchStore& bench, bool known, int count, int devices) {
  Phase phase;
  const double start = monotonicSeconds();
  for (int i = 0; i < count; ++i) {
    phase.callMs.push_back(registerOne(bench.store(), known, devices));
    // Lets queued events run between registrations, as they would in a server's loop; otherwise
    // they would pile up until drain().
    QCoreApplication::processEvents();
  }
  // Must come before the clock is read, so that seconds includes the writes still outstanding.
  bench.drain();
  phase.seconds = monotonicSeconds() - start;
  return phase;
}

void print(const char* what, const Phase& p) {
  const auto& ms = p.callMs;
  // The rate is calls divided by the whole time: 20,000 in 2.50 s prints 8000/s. The maximum is
  // guarded because an empty list has no element to dereference.
  std::printf("%-34s %7zu in %7.2f s = %8.0f/s; per registration ms p50 %.3f p99 %.3f max %.2f\n", what, ms.size(),
              p.seconds, ms.size() / p.seconds, percentile(ms, 0.5), percentile(ms, 0.99),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

// A steady rate, half known and half new devices, on a 1 ms timer: the timer's lateness is the
// longest the event loop was held by anything (the store's reports included).
void paced(BenchStore& bench, int rate, int seconds, int devices) {
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  std::vector<double> callMs;
  double lastTick = monotonicSeconds();
  double worstGapMs = 0;
  const double start = lastTick;
  long done = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const double now = monotonicSeconds();
    // Measured from the end of the previous tick's work to the start of this one, so registrations
    // made inside a tick show up in callMs and not here.
    worstGapMs = std::max(worstGapMs, (now - lastTick) * 1000);
    // Counted from the start of the run, not per tick, so a late tick catches up: at 2,000/s, 500
    // are due after 0.25 s, and if 490 are done this tick makes ten.
    const long due = static_cast<long>((now - start) * rate);
    while (done < due) {
      callMs.push_back(registerOne(bench.store(), done % 2 == 0, devices));
      ++done;
    }
    // Read again after the registrations; reusing now would add their time to the next gap.
    lastTick = monotonicSeconds();
    if (now - start >= seconds) {
      tick.stop();
      loop.quit();
    }
  });
  tick.start();
  // Blocks until the last tick calls quit(), which keeps the locals captured by reference alive
  // for every tick.
  loop.exec();
  bench.drain();
  std::printf("steady %d/s for %d s: %ld done; per registration ms p99 %.3f max %.2f; longest gap between 1 ms ticks %.2f ms\n",
              rate, seconds, done, percentile(callMs, 0.99), *std::max_element(callMs.begin(), callMs.end()), worstGapMs);
}

}  // namespace
}  // namespace korventa::bench

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  using namespace korventa::bench;
  QCommandLineParser p;
  p.addHelpOption();
  const QCommandLineOption devicesOption("devices", "Devices stored before the run (default 100000).", "n", "100000");
  const QCommandLineOption countOption("registrations", "Registrations of each kind (default 20000).", "n", "20000");
  const QCommandLineOption databaseOption("database", "sqlite:PATH or postgresql://… (default: SQLite in a temporary directory).", "location");
  const QCommandLineOption rateOption("rate", "Registrations per second of the steady run (default 2000; 0: none).", "n", "2000");
  const QCommandLineOption secondsOption("seconds", "Length of the steady run (default 10).", "s", "10");
  p.addOptions({devicesOption, countOption, databaseOption, rateOption, secondsOption});
  p.process(app);
  const int devices = p.value(devicesOption).toInt();
  const int count = p.value(countOption).toInt();

  // Declared before bench, so the store and its database are closed before the temporary directory
  // is removed.
  QTemporaryDir dir;
  BenchStore bench;
  QString error;
  const double openStart = monotonicSeconds();
  if (!bench.open(dir.path(), p.value(databaseOption), devices, &error)) {
    std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(error));
    return 1;
  }
  std::printf("store: %s; %d devices stored (%.1f s to fill and open); load %s\n", qPrintable(bench.name()), devices,
              monotonicSeconds() - openStart, qPrintable(loadAverage()));
  // Taken after the fill, so only the two flat-out runs are counted.
  const double cpuStart = cpuSeconds();
  // Known devices go first, while the store holds just the filled rows; the second run adds count
  // new ones.
  print("known devices, by secret:", flatOut(bench, true, count, devices));
  print("new devices:", flatOut(bench, false, count, devices));
  std::printf("process CPU for both: %.2f s\n", cpuSeconds() - cpuStart);
#ifndef KORVENTA_STORE_BENCH_JSON
  std::printf("IDs reserved on the event loop's thread (none at hand): %d\n", bench.store().reservationsOnThisThread());
#endif
  // Text that is not a number converts to 0, which skips the steady run just as an explicit 0
  // does.
  if (const int rate = p.value(rateOption).toInt(); rate > 0) {
    paced(bench, rate, p.value(secondsOption).toInt(), devices);
#ifndef KORVENTA_STORE_BENCH_JSON
    // The count goes on from the earlier line: 3 there and 5 here means 2 during the steady run.
    std::printf("IDs reserved on the event loop's thread, in all: %d\n", bench.store().reservationsOnThisThread());
#endif
  }
  return 0;
}
