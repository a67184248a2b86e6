// What one guess at a security code costs the node's event loop: the in-memory limiter of a single
// server against the shared counts of a cluster (one statement on PostgreSQL per guess, spent before
// the code is compared, and one more to give a right guess back), run by hand:
//   build/bench/server/korventa_guess_bench --database 'postgresql://korventa@%2Ftmp%2Fpg/bench' --guesses 5000

#include "bench/server/ProcessFigures.h"
#include "server/GuessLimiter.h"
#include "server/cluster/SharedGuesses.h"
#include "server/store/DatabaseLocation.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using korventa::bench::percentile;
using namespace korventa::server;

// Microseconds of each of `count` calls.
std::vector<double> timeEach(int count, const std::function<void(int)>& call) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return us;
}

void print(const char* what, const std::vector<double>& us) {
  double sum = 0;
  for (double u : us) sum += u;
  std::printf("%-58s %6zu calls: mean %8.1f us, p50 %8.1f, p99 %8.1f\n", what, us.size(), sum / static_cast<double>(us.size()),
              percentile(us, 50), percentile(us, 99));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser p;
  p.addHelpOption();
  p.addOptions({{"database", "A PostgreSQL database (postgresql://…) for the shared counts.", "url"},
                {"guesses", "Guesses per measurement (default 5000).", "n", "5000"}});
  p.process(app);
  const int count = std::max(1, p.value("guesses").toInt());
  const GuessLimits limits;  // a single server's defaults

  GuessLimiter memory(limits);
  print("in memory (one server): check and count, new sources", timeEach(count, [&](int i) {
          const QString key = QStringLiteral("10.%1.%2.%3").arg(i >> 16).arg((i >> 8) & 255).arg(i & 255);
          if (memory.waitMs(key) == 0) memory.recordFailure(key);
        }));
  if (!p.isSet("database")) return 0;

  QString error;
  const std::optional<DatabaseLocation> location = parseDatabaseLocation(p.value("database"), {}, &error);
  std::unique_ptr<SharedGuesses> shared =
      location ? SharedGuesses::open(Database::open(*location, &error), &error) : nullptr;
  if (!shared) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
  }
  print("PostgreSQL (cluster): spend a guess, new sources", timeEach(count, [&](int i) {
          shared->spend(QStringLiteral("address"), QStringLiteral("bench-%1").arg(i), limits);
        }));
  // After three the source has to wait: the rest are held back (a statement that finds the wait, and one
  // that reads it).
  print("PostgreSQL (cluster): one source again and again (held back)", timeEach(count, [&](int) {
          shared->spend(QStringLiteral("address"), QStringLiteral("bench-one"), limits);
        }));
  print("PostgreSQL (cluster): a right guess (spend and give back)", timeEach(count, [&](int) {
          const SharedGuesses::Spent spent = shared->spend(QStringLiteral("address"), QStringLiteral("bench-right"), limits);
          shared->refund(QStringLiteral("address"), QStringLiteral("bench-right"), spent.token);
        }));
  return 0;
}
