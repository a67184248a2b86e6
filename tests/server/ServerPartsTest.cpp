// The server's parts on their own: limiters, option parsing, HTTP heads, static file resolution,
// the connection limits and the file descriptors, the device store and the local certificate authority.
#include "server/DescriptorBudget.h"
#include "server/DeviceStore.h"
#include "server/devices/DeviceFile.h"
#include "server/FailureLimiter.h"
#include "server/GuessLimiter.h"
#include "server/HttpRequestHead.h"
#include "server/LocalCertificateAuthority.h"
#include "server/MessageBudget.h"
#include "server/OpeningQueue.h"
#include "server/OriginPolicy.h"
#include "server/Secrets.h"
#include "server/ServerOptions.h"
#include "server/StaticFiles.h"
#include "server/TlsPolicy.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

using namespace korventa::server;
using namespace std::chrono_literals;

namespace {

// Each test builds one part directly and checks it through its public calls, so a failure points
// at that part and not at a running server. Time is driven by hand: a limiter is given a clock
// that reads this struct's millisecond counter, and a test moves the counter to cross a window, a
// wait or a lockout without sleeping. Rules with many cases are written as tables, traced by their
// input when a row fails. Tests that need files make them in a temporary directory, and the
// certificate test changes Qt's process-wide TLS defaults only for as long as a guard object
// lives.
struct FakeClock {
  qint64 now = 1000;
  MonotonicClock clock() {
    // The closure holds a pointer to this object, so a change to `now` is seen by the limiter on
    // its next call. The FakeClock must therefore outlive the limiter and stay where it is, which
    // is why each test declares it first.
    return [this] { return now; };
  }
};

// The limiter is set to three failures within 60 s and a lockout of 300 s. The steps below put
// failures at 1'000, 60'000 and twice at 62'000 ms, so that only the last of them makes three
// inside one window.
TEST(FailureLimiterTest, LocksAfterTooManyFailuresInsideTheWindowAndUnlocksAfterTheLockout) {
  FakeClock t;
  FailureLimiter limiter(3, 60s, 300s, t.clock());
  limiter.recordFailure("a");
  t.now += 59'000;
  limiter.recordFailure("a");
  EXPECT_FALSE(limiter.isLocked("a"));
  t.now += 2'000;  // the first failure has left the window
  limiter.recordFailure("a");
  EXPECT_FALSE(limiter.isLocked("a"));
  // The window now holds the failures of 60'000, 62'000 and 62'000 ms. That is the third, and the
  // lock starts at the moment it is recorded, with the full 300'000 ms to run.
  limiter.recordFailure("a");
  EXPECT_TRUE(limiter.isLocked("a"));
  EXPECT_EQ(limiter.lockedForMs("a"), 300'000);
  EXPECT_FALSE(limiter.isLocked("b"));  // keys are independent
  // The end of the lockout is exclusive: after 299'999 ms one millisecond is left, and at exactly
  // 300'000 ms the key is open again.
  t.now += 299'999;
  EXPECT_EQ(limiter.lockedForMs("a"), 1);
  t.now += 1;
  EXPECT_FALSE(limiter.isLocked("a"));
  // After a lockout the count starts afresh.
  limiter.recordFailure("a");
  EXPECT_FALSE(limiter.isLocked("a"));
}

// Each of the 5000 keys fails once and is never used again, so only a sweep can remove it. Two
// seconds pass both the window and the lockout of one second, and the next recorded failure, for
// an unrelated key, has to clear them. The bound of 10 leaves the limiter free in how exactly it
// sweeps.
TEST(FailureLimiterTest, StaleKeysAreSweptSoMadeUpKeysCannotGrowTheTable) {
  FakeClock t;
  FailureLimiter limiter(5, 1s, 1s, t.clock());
  for (int i = 0; i < 5000; ++i) limiter.recordFailure(QString::number(i));
  t.now += 2'000;
  limiter.recordFailure("late");
  EXPECT_LT(limiter.trackedKeys(), 10);
}

TEST(GuessLimiterTest, WaitsGrowWithEachWrongCodeAndTooManyLockTheSource) {
  GuessLimits limits;  // 3 free, then 1 s doubling to 60 s; 10 a minute or 30 in six hours lock
  FakeClock t;
  GuessLimiter guesses(limits, t.clock());
  // Past the free failures the wait is 1 s doubled once for each further failure: the fourth gives
  // 1 s, the ninth 2^5 = 32 s. The tenth would give 64 s and is cut to 60 s, and 40 shows that the
  // cap holds far beyond that point.
  const std::vector<std::pair<int, qint64>> delays = {
      {0, 0}, {1, 0}, {3, 0}, {4, 1'000}, {5, 2'000}, {6, 4'000}, {9, 32'000}, {10, 60'000}, {40, 60'000}};
  for (const auto& [failures, delay] : delays) EXPECT_EQ(guesses.delayAfter(failures), delay) << failures;

  // A guesser that tries again the moment its wait is over: free tries, then growing waits.
  std::vector<qint64> waits;
  // Each round first sits out the current wait, then fails, then reads the new wait. The seven
  // failures span only 0 + 1 + 2 + 4 = 7 s, and being fewer than ten they do not set off the lock,
  // so the values are the growing waits alone.
  for (int i = 0; i < 7; ++i) {
    t.now += guesses.waitMs("a");
    guesses.recordFailure("a");
    waits.push_back(guesses.waitMs("a"));
  }
  EXPECT_EQ(waits, (std::vector<qint64>{0, 0, 0, 1'000, 2'000, 4'000, 8'000}));
  EXPECT_EQ(guesses.waitMs("b"), 0) << "keys are independent";
  // The seventh failure left a wait of 8'000 ms; three seconds later 5'000 ms remain. The wait is
  // counted from the failure and is not restarted by asking for it.
  t.now += 3'000;
  EXPECT_EQ(guesses.waitMs("a"), 5'000) << "the wait runs down";
  // The count is added to a millisecond clock, which is right only while `delayWindow` is a
  // duration in milliseconds.
  t.now += limits.delayWindow.count();
  EXPECT_EQ(guesses.waitMs("a"), 0) << "old failures no longer count";

  // Ten wrong codes within a minute lock the source for five minutes, whatever the waits say.
  GuessLimits noWaits = limits;
  // With 100 free failures no count used below earns a growing wait, so whatever `waitMs` reports
  // from here on comes from the locks.
  noWaits.freeFailures = 100;
  GuessLimiter fast(noWaits, t.clock());
  // The clock stands still, so all of these fall in the same minute. Nine are still below the
  // limit of ten, and the next one locks for 300'000 ms.
  for (int i = 0; i < 9; ++i) fast.recordFailure("a");
  EXPECT_EQ(fast.waitMs("a"), 0);
  fast.recordFailure("a");
  EXPECT_EQ(fast.waitMs("a"), 300'000);
  // Thirty spread over hours lock it for an hour.
  GuessLimiter slow(noWaits, t.clock());
  // Failures ten minutes apart never put two in one minute, which keeps the short lock out of
  // play. The thirtieth comes 290 minutes after the first, still inside the six hours, and so
  // brings the hour's lock.
  for (int i = 0; i < 29; ++i) {
    slow.recordFailure("a");
    t.now += 10 * 60'000;
  }
  EXPECT_EQ(slow.waitMs("a"), 0);
  slow.recordFailure("a");
  EXPECT_EQ(slow.waitMs("a"), 3'600'000);
}

// The budget starts full with five messages and regains ten a second. Each `take` that succeeds
// uses one up, and a refused one leaves the refill unharmed: after 100 ms exactly one message is
// available.
TEST(MessageBudgetTest, AllowsABurstThenRefillsAtTheRate) {
  FakeClock t;
  MessageBudget budget(5, 10, t.clock());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.take()) << i;
  EXPECT_FALSE(budget.take());
  t.now += 100;  // one message's worth at 10 per second
  EXPECT_TRUE(budget.take());
  EXPECT_FALSE(budget.take());
  // A minute at ten a second would earn 600 messages, but the store is capped at the burst of
  // five, so a long silence cannot be saved up for a flood.
  t.now += 60'000;  // never more than the burst
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.take());
  EXPECT_FALSE(budget.take());
}

TEST(SecretsTest, ComparisonAndIdFormats) {
  EXPECT_TRUE(constantTimeEquals("123456", "123456"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("123456", "123457"));
  EXPECT_FALSE(constantTimeEquals("123456", "12345"));
  EXPECT_FALSE(constantTimeEquals("12345", "123456"));
  EXPECT_FALSE(constantTimeEquals("", "0"));
  // The array holds six bytes with a zero after "12", so a comparison that stopped at the zero
  // would call the two equal. The literal is split in two because "\0456" would be read as the
  // octal escape \045 followed by a 6.
  EXPECT_FALSE(constantTimeEquals(QByteArray("12\0" "456", 6), "12"));

  // The generators are random, so one draw proves little; 200 draws make a rare malformed id or a
  // short code likely to show. A new id does not begin with zero, although the format check
  // further down accepts one that does.
  for (int i = 0; i < 200; ++i) {
    const QString id = randomDeviceId();
    ASSERT_TRUE(isWellFormedDeviceId(id)) << id.toStdString();
    ASSERT_NE(id.front(), u'0');
    const QString code = randomDigits(6);
    ASSERT_EQ(code.size(), 6);
    // `QChar::isDigit` is true for the decimal digits of every script, so the bound of 128 is what
    // limits the code to 0 to 9.
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }));
  }
  // The token is twice as long as the number passed in: 16 gives 32 characters.
  EXPECT_EQ(randomToken(16).size(), 32);
  EXPECT_NE(randomToken(16), randomToken(16));
  // These are one digit too few, one too many, a letter in the last place, and eight digits with a
  // space on either side. The last two have the right length of nine, so they show that spaces are
  // neither trimmed nor counted as digits.
  for (const char* bad : {"", "12345678", "1234567890", "12345678x", " 12345678", "12345678 "}) {
    EXPECT_FALSE(isWellFormedDeviceId(QString::fromUtf8(bad))) << bad;
  }
  EXPECT_FALSE(isWellFormedDeviceId(QStringLiteral("١٢٣٤٥٦٧٨٩")));  // Arabic-Indic digits
  EXPECT_TRUE(isWellFormedDeviceId("012345678"));
}

// A value may be a plain URL, a JSON object, or "@" followed by the path of a file that holds the
// JSON. All of them end up as one JSON object, which is why one comparison serves the whole table.
TEST(ServerOptionsTest, IceServerValuesInEveryForm) {
  struct Case {
    const char* value;
    const char* expected;  // compact JSON, or nullptr when the value is refused
  };
  // Expected texts have their keys in alphabetical order, since QJsonObject sorts them. User name
  // and password are moved out of a TURN URL and percent-decoded, so "s%40cret" becomes "s@cret",
  // while the query stays with the URL. An unknown key such as "extra" is dropped without refusing
  // the value, but a known key of the wrong type refuses it.
  const Case cases[] = {
      {"stun:stun.example.org:3478", R"({"urls":"stun:stun.example.org:3478"})"},
      {"turn:alice:s%40cret@turn.example.org:3478?transport=udp",
       R"({"credential":"s@cret","urls":"turn:turn.example.org:3478?transport=udp","username":"alice"})"},
      {"turns:bob:pw@127.0.0.1:5349", R"({"credential":"pw","urls":"turns:127.0.0.1:5349","username":"bob"})"},
      {R"({"urls":["turn:a:1","turn:b:2"],"username":"u","credential":"c","extra":1})",
       R"({"credential":"c","urls":["turn:a:1","turn:b:2"],"username":"u"})"},
      {R"({"urls":"stun:a:1"})", R"({"urls":"stun:a:1"})"},
      {"http://example.org", nullptr},
      {"turn:", nullptr},
      {"turn:@host:1", nullptr},
      {R"({"username":"u"})", nullptr},
      {R"({"urls":[1]})", nullptr},
      {R"({"urls":"stun:a","username":5})", nullptr},
      {"{broken", nullptr},
      {"@/nonexistent/ice.json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Declared inside the loop so that a message left by an earlier case cannot satisfy the check
    // for a later one.
    QString error;
    const auto entry = parseIceServer(QString::fromUtf8(c.value), &error);
    if (!c.expected) {
      EXPECT_FALSE(entry.has_value());
      EXPECT_FALSE(error.isEmpty());
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << error.toStdString();
    EXPECT_EQ(QJsonDocument(*entry).toJson(QJsonDocument::Compact).toStdString(), c.expected);
  }

  QTemporaryDir dir;
  QFile f(dir.filePath("ice.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"urls":"turn:127.0.0.1:3478","username":"u","credential":"secret"})");
  // Closing writes out the buffered text; the parser opens the file by its name and could
  // otherwise find it empty.
  f.close();
  QString error;
  const auto fromFile = parseIceServer("@" + f.fileName(), &error);
  ASSERT_TRUE(fromFile.has_value()) << error.toStdString();
  EXPECT_EQ(fromFile->value("credential").toString(), "secret");
}

TEST(ServerOptionsTest, CommandLineDefaultsAndRefusals) {
  // Must come before parsing, because the default state directory is derived from this variable.
  // It stays set for the rest of the test process.
  qputenv("XDG_STATE_HOME", "/tmp/korventa-state-test");
  const ParsedOptions defaults = parseServerOptions({"korventa-server"});
  ASSERT_TRUE(defaults.options.has_value()) << defaults.message.toStdString();
  EXPECT_EQ(defaults.options->port, 8443);
  EXPECT_EQ(defaults.options->listen, "127.0.0.1");
  EXPECT_EQ(defaults.options->codeIntervalSeconds, 300);
  EXPECT_EQ(defaults.options->requestLifetime, std::chrono::minutes(2));
  EXPECT_EQ(defaults.options->stateDir, "/tmp/korventa-state-test/korventa-server");
  EXPECT_TRUE(defaults.options->iceServers.isEmpty());
  EXPECT_FALSE(defaults.options->consoleDir.isEmpty());
  EXPECT_FALSE(defaults.options->database.has_value());  // korventa.sqlite in the state directory
  EXPECT_EQ(defaults.options->deviceExpiryDays, 730);

  // Nearly every option is given at once with a value other than its default, so an option that is
  // ignored shows up below. `--ice-server` and `--allowed-origin` appear twice because repeated
  // ones are collected and do not replace each other.
  const ParsedOptions full = parseServerOptions(
      {"korventa-server", "--port", "9443", "--listen", "::1", "--cert", "c.pem", "--key", "k.pem",
       "--ice-server", "stun:a:1", "--ice-server", "turn:u:p@b:2", "--code-interval", "60", "--state-dir",
       "/tmp/s", "--console-dir", "/tmp/c", "--request-lifetime", "15", "--allowed-origin",
       "https://Console.example.com:443", "--allowed-origin", "https://other.example:8443", "--database",
       "postgresql://k@db:5433/support", "--database-password-file", "/etc/k/pw", "--device-expiry-days", "0"});
  ASSERT_TRUE(full.options.has_value()) << full.message.toStdString();
  // Origins are stored normalised: the host in lower case and the port dropped when it is 443, the
  // default for https. Port 8443 has to stay, since it is part of the origin.
  EXPECT_EQ(full.options->allowedOrigins, (QStringList{"https://console.example.com", "https://other.example:8443"}));
  EXPECT_TRUE(defaults.options->allowedOrigins.isEmpty());
  EXPECT_EQ(full.options->port, 9443);
  EXPECT_EQ(full.options->listen, "::1");
  EXPECT_EQ(full.options->iceServers.size(), 2);
  EXPECT_EQ(full.options->codeIntervalSeconds, 60);
  EXPECT_EQ(full.options->requestLifetime, std::chrono::seconds(15));
  EXPECT_EQ(full.options->stateDir, "/tmp/s");
  EXPECT_EQ(full.options->consoleDir, "/tmp/c");
  ASSERT_TRUE(full.options->database.has_value());
  EXPECT_EQ(full.options->database->describe(), "PostgreSQL database support on db:5433 as k");
  EXPECT_EQ(full.options->databasePasswordFile, "/etc/k/pw");
  EXPECT_EQ(full.options->deviceExpiryDays, 0);

  // Some of these are wrong only in combination: a certificate without its key, or a password file
  // without a PostgreSQL database to use it for. The others are out of range, carry a unit, or
  // have a form that is not accepted, such as an origin over http or one with a path.
  const QList<QStringList> refused{
      {"--port", "70000"}, {"--port", "x"}, {"--listen", "example.org"}, {"--cert", "c.pem"},
      {"--ice-server", "http://x"}, {"--code-interval", "0"}, {"--request-lifetime", "0"},
      {"--request-lifetime", "2h"}, {"--bogus"}, {"positional"},
      {"--allowed-origin", "http://console.example.com"}, {"--allowed-origin", "https://a.example/console"},
      {"--database", ""}, {"--database", "mysql://db/x"}, {"--database-password-file", "/etc/k/pw"},
      {"--database", "sqlite:/tmp/x.sqlite", "--database-password-file", "/etc/k/pw"},
      {"--device-expiry-days", "-1"}, {"--device-expiry-days", "36501"}, {"--device-expiry-days", "x"},
  };
  for (const QStringList& args : refused) {
    SCOPED_TRACE(args.join(' ').toStdString());
    // Each list is tried on an otherwise empty command line, so it alone is the cause of the
    // refusal.
    const ParsedOptions p = parseServerOptions(QStringList{"korventa-server"} + args);
    EXPECT_FALSE(p.options.has_value());
    EXPECT_FALSE(p.message.isEmpty());
  }
  EXPECT_TRUE(parseServerOptions({"korventa-server", "--help"}).helpRequested);
}

TEST(ServerOptionsTest, EveryLimitHasTodaysDefaultAndARange) {
  const ParsedOptions defaults = parseServerOptions({"korventa-server"});
  ASSERT_TRUE(defaults.options.has_value()) << defaults.message.toStdString();
  // The signalling limits are compared with a default-built object, which shows that parsing an
  // empty command line leaves them alone. The front door's numbers are written out instead, so
  // changing one of those defaults fails here until the test is changed too.
  const ServerOptions built;
  const FrontDoorLimits& door = defaults.options->frontDoor;
  const SignallingLimits& signalling = defaults.options->signalling;
  EXPECT_EQ(door.maxConnections, 1024);
  EXPECT_EQ(door.maxPerAddress, 64);
  EXPECT_EQ(door.maxHandshakes, 256);
  EXPECT_EQ(door.maxHandshakesPerAddress, 16);
  EXPECT_EQ(door.maxWaitingHeads, 256);
  EXPECT_EQ(door.listenBacklog, 1024);
  EXPECT_EQ(door.handshakeTimeoutMs, 10000);
  EXPECT_EQ(door.headTimeoutMs, 10000);
  EXPECT_EQ(door.handshakesAtOnce, 64);
  EXPECT_EQ(door.stalledHandshakeMs, 2000);
  EXPECT_EQ(signalling.maxAgents, built.signalling.maxAgents);
  EXPECT_EQ(signalling.maxAgentsPerAddress, built.signalling.maxAgentsPerAddress);
  EXPECT_EQ(signalling.maxSupporters, built.signalling.maxSupporters);
  EXPECT_EQ(signalling.maxSupportersPerAddress, built.signalling.maxSupportersPerAddress);
  EXPECT_EQ(signalling.registerTimeout, built.signalling.registerTimeout);
  EXPECT_EQ(signalling.supporterIdleTimeout, built.signalling.supporterIdleTimeout);
  EXPECT_EQ(signalling.keepAliveInterval, built.signalling.keepAliveInterval);

  struct Case {
    QStringList args;
    std::function<bool(const ServerOptions&)> holds;  // empty: the arguments are refused
  };
  // Besides its own range, a limit per address may not exceed its total, and defaults count in
  // that check. `--max-handshakes 8` alone is refused because the default of 16 per address is
  // larger, while 64 together with 4 per address is accepted.
  const Case cases[] = {
      {{"--max-connections", "100000", "--max-connections-per-address", "500"},
       [](const ServerOptions& o) { return o.frontDoor.maxConnections == 100000 && o.frontDoor.maxPerAddress == 500; }},
      {{"--max-agents", "50000", "--max-agents-per-address", "1"},
       [](const ServerOptions& o) { return o.signalling.maxAgents == 50000 && o.signalling.maxAgentsPerAddress == 1; }},
      {{"--max-supporters", "8", "--max-supporters-per-address", "8"},
       [](const ServerOptions& o) { return o.signalling.maxSupporters == 8 && o.signalling.maxSupportersPerAddress == 8; }},
      {{"--max-handshakes", "64", "--max-handshakes-per-address", "4"},
       [](const ServerOptions& o) {
         // The two handshake options also set the matching limits for connections whose request
         // head is awaited. `--handshake-timeout` works the same way and sets both timeouts,
         // turning seconds into milliseconds.
         return o.frontDoor.maxHandshakes == 64 && o.frontDoor.maxWaitingHeads == 64 &&
                o.frontDoor.maxHandshakesPerAddress == 4 && o.frontDoor.maxWaitingHeadsPerAddress == 4;
       }},
      {{"--listen-backlog", "65535"}, [](const ServerOptions& o) { return o.frontDoor.listenBacklog == 65535; }},
      {{"--handshakes-at-once", "256", "--stalled-handshake", "500"},
       [](const ServerOptions& o) { return o.frontDoor.handshakesAtOnce == 256 && o.frontDoor.stalledHandshakeMs == 500; }},
      {{"--handshakes-at-once", "0"}, {}},
      {{"--stalled-handshake", "99"}, {}},
      {{"--handshake-timeout", "3"},
       [](const ServerOptions& o) { return o.frontDoor.handshakeTimeoutMs == 3000 && o.frontDoor.headTimeoutMs == 3000; }},
      {{"--register-timeout", "300", "--supporter-idle-timeout", "3600", "--keepalive-interval", "1"},
       [](const ServerOptions& o) {
         return o.signalling.registerTimeout == 300s && o.signalling.supporterIdleTimeout == 3600s &&
                o.signalling.keepAliveInterval == 1s;
       }},
      {{"--max-connections", "0"}, {}},
      {{"--max-connections", "1000001"}, {}},
      {{"--max-agents", "-5"}, {}},
      {{"--max-supporters", "many"}, {}},
      {{"--max-handshakes", "1.5"}, {}},
      {{"--listen-backlog", "65536"}, {}},
      {{"--handshake-timeout", "0"}, {}},
      {{"--handshake-timeout", "301"}, {}},
      {{"--register-timeout", ""}, {}},
      {{"--supporter-idle-timeout", "3601"}, {}},
      {{"--keepalive-interval", "10s"}, {}},
      {{"--max-connections", "10"}, {}},  // the default 64 per address would exceed it
      {{"--max-agents", "100", "--max-agents-per-address", "101"}, {}},
      {{"--max-supporters-per-address", "257"}, {}},
      {{"--max-handshakes", "8"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const ParsedOptions p = parseServerOptions(QStringList{"korventa-server"} + c.args);
    if (c.holds) {
      ASSERT_TRUE(p.options.has_value()) << p.message.toStdString();
      EXPECT_TRUE(c.holds(*p.options));
    } else {
      EXPECT_FALSE(p.options.has_value());
      // The message has to name the option at fault. Where a refused case has two options, the
      // check looks for the first one given.
      EXPECT_TRUE(p.message.contains(c.args.first())) << p.message.toStdString();
    }
  }
}

TEST(OpeningQueueTest, TheOldestAreTakenFirstByTheTimeTheyBeganAndAFullAddressPushesOutItsOwnOldest) {
  // The second argument is the limit per address. `admit` returns the ids pushed out to make room,
  // so an empty list means that nobody had to go.
  OpeningQueue queue(4, 2);
  EXPECT_FALSE(queue.oldestBegan().has_value());
  EXPECT_TRUE(queue.admit(1, "a", 100).isEmpty());
  EXPECT_TRUE(queue.admit(2, "b", 150).isEmpty());
  EXPECT_TRUE(queue.admit(3, "a", 200).isEmpty());
  // Address "a" already holds ids 1 and 3, and id 1 began first, at 100. Id 2 from "b" is
  // untouched: a busy address pays with its own connections and not with another's.
  EXPECT_EQ(queue.admit(4, "a", 250), (QList<quintptr>{1}));  // a third from "a": its oldest goes
  EXPECT_EQ(queue.oldestBegan(), 150);
  EXPECT_TRUE(queue.takeBegunBy(149).isEmpty());
  // Taking also removes: ids 2 and 3 began at 150 and 200 and come back oldest first, and only id
  // 4, begun at 250, is left. The count for each address has to fall with them, or an address
  // would stay full after its connections are gone.
  EXPECT_EQ(queue.takeBegunBy(200), (QList<quintptr>{2, 3}));  // up to and including the cutoff
  EXPECT_EQ(queue.size(), 1);
  EXPECT_EQ(queue.fromAddress("a"), 1);
  EXPECT_EQ(queue.fromAddress("b"), 0);
  // An entry that finishes by itself is removed by id, and the queue then has no oldest time to
  // report.
  queue.remove(4);
  EXPECT_FALSE(queue.oldestBegan().has_value());
  EXPECT_TRUE(queue.takeBegunBy(1000).isEmpty());
}

TEST(DescriptorBudgetTest, ConnectionsAndHandshakesAreLoweredToLeaveTheReserveFree) {
  struct Case {
    qint64 allowed;
    bool lowered;
    int connections;
    int handshakes;
  };
  // The middle rows follow from what is left after the reserve. Of 1024 descriptors 992 remain; an
  // eighth, 124, goes to handshakes and the other 868 to connections. One descriptor short of the
  // defaults, the connections keep their 1024 and the handshakes take the remaining 255, which is
  // more than an eighth.
  const Case cases[] = {
      {1'048'576, false, 1024, 256},
      {1024 + 256 + kReservedDescriptors, false, 1024, 256},
      {1024 + 256 + kReservedDescriptors - 1, true, 1024, 255},
      {1024, true, 992 - 124, 124},
      {256, true, 224 - 28, 28},
      {40, true, 7, 1},
      {10, true, 1, 1},  // nothing usable: one of each, so the server still answers somebody
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    // The limits are lowered in place, so each case needs fresh ones; otherwise a small case would
    // shrink all that follow.
    FrontDoorLimits door;
    SignallingLimits signalling;
    EXPECT_EQ(fitLimitsToDescriptors(c.allowed, door, signalling), c.lowered);
    EXPECT_EQ(door.maxConnections, c.connections);
    EXPECT_EQ(door.maxHandshakes, c.handshakes);
    if (c.lowered) {
      // With 10 descriptors the difference is negative, yet one connection and one handshake are
      // kept, so the sum is allowed to reach 2.
      EXPECT_LE(door.maxConnections + door.maxHandshakes, std::max<qint64>(c.allowed - kReservedDescriptors, 2));
    }
    // Nothing inside the door asks for more than the door has.
    EXPECT_LE(door.maxPerAddress, door.maxConnections);
    EXPECT_LE(door.maxHandshakesPerAddress, door.maxHandshakes);
    EXPECT_LE(door.maxWaitingHeads, door.maxConnections);
    EXPECT_LE(door.maxWaitingHeadsPerAddress, door.maxWaitingHeads);
    EXPECT_LE(signalling.maxAgents, door.maxConnections);
    EXPECT_LE(signalling.maxAgentsPerAddress, signalling.maxAgents);
    EXPECT_LE(signalling.maxSupporters, door.maxConnections);
    EXPECT_LE(signalling.maxSupportersPerAddress, signalling.maxSupporters);
  }
}

TEST(HttpRequestHeadTest, ParsesRequestsAndRecognisesUpgrades) {
  // The Upgrade value is matched without regard to case, and "Upgrade" may be one of several
  // entries in Connection. Field names can be looked up in lower case however they were sent, and
  // the query is not part of the path.
  const auto upgrade = parseHttpRequestHead(
      "GET /korventa-support/ws?x=1 HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\n"
      "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n");
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_EQ(upgrade->path(), "/korventa-support/ws");
  EXPECT_EQ(upgrade->field("sec-websocket-key"), "k");
  EXPECT_TRUE(upgrade->isWebSocketUpgrade());

  // The fragment is cut from the path, and a field sent twice is joined in order with a comma and
  // a space.
  const auto plain = parseHttpRequestHead("GET /a#frag HTTP/1.0\r\nX: 1\r\nX: 2\r\n\r\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->path(), "/a");
  EXPECT_EQ(plain->field("x"), "1, 2");
  EXPECT_FALSE(plain->isWebSocketUpgrade());

  // The head is valid and has both upgrade fields, but only a GET can open a WebSocket, so it
  // parses and is still not an upgrade.
  const auto postUpgrade = parseHttpRequestHead("POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n");
  ASSERT_TRUE(postUpgrade.has_value());
  EXPECT_FALSE(postUpgrade->isWebSocketUpgrade());

  // In turn: no blank line at the end, no version, a target without a leading slash, another
  // protocol, a character not allowed in a method, a field without a colon, a line that starts
  // with a space, and two spaces after the method. Each refuses the whole head.
  for (const char* bad : {"GET / HTTP/1.1\r\n", "GET /\r\n\r\n", "GET relative HTTP/1.1\r\n\r\n",
                          "GET / SPDY/3\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                          "GET / HTTP/1.1\r\n folded: x\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n"}) {
    EXPECT_FALSE(parseHttpRequestHead(bad).has_value()) << bad;
  }
}

TEST(StaticFilesTest, ServesOnlyKnownFilesInsideTheDirectory) {
  QTemporaryDir dir;
  const QString root = dir.path() + "/console";
  ASSERT_TRUE(QDir().mkpath(root + "/sub"));
  // The hidden file and the text file really exist, so their refusal below comes from the rules
  // for names and types and not from a missing file.
  for (const char* name : {"index.html", "console.js", "sub/index.html", ".hidden.js", "notes.txt"}) {
    QFile f(root + "/" + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  QFile secret(dir.path() + "/secret.js");
  ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
  secret.write("secret");
  secret.close();
  // The link lies inside the served directory but its target lies outside, so checking the
  // requested path as text is not enough; the place it leads to counts.
  ASSERT_TRUE(QFile::link(dir.path() + "/secret.js", root + "/link.js"));

  const StaticFiles files(root);
  struct Case {
    const char* path;
    const char* file;  // relative to root, or nullptr for "not served"
  };
  // Percent codes are decoded before the checks: "%2E" finds the script, and "%2e%2e" is refused
  // like "..". A parent step is refused even where it would stay inside, as in
  // "/sub/../console.js". A directory is served through its index.html only when the path ends in
  // a slash.
  const Case cases[] = {
      {"/", "index.html"},          {"/console.js", "console.js"},  {"/sub/", "sub/index.html"},
      {"/console%2Ejs", "console.js"}, {"/../secret.js", nullptr},  {"/%2e%2e/secret.js", nullptr},
      {"/sub/../console.js", nullptr}, {"/.hidden.js", nullptr},    {"/notes.txt", nullptr},
      {"/link.js", nullptr},        {"//console.js", nullptr},      {"/sub", nullptr},
      {"/console.js%00.html", nullptr}, {"/sub\\..\\console.js", nullptr}, {"relative", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const QString resolved = files.resolve(c.path);
    // The resolver answers with a canonical path, so the expected one is made canonical too; the
    // temporary directory may itself be reached through a link.
    if (c.file) EXPECT_EQ(resolved, QFileInfo(root + "/" + c.file).canonicalFilePath());
    else EXPECT_TRUE(resolved.isEmpty()) << resolved.toStdString();
  }
  EXPECT_EQ(files.respond("GET", "/console.js").status, 200);
  EXPECT_EQ(files.respond("GET", "/console.js").contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(files.respond("DELETE", "/console.js").status, 405);
  // A console directory that does not exist is no error when the object is built; requests are
  // simply answered with 404.
  EXPECT_EQ(StaticFiles(dir.path() + "/missing").respond("GET", "/").status, 404);
  // With `true` only the head is written. Content-Length still gives the one byte of index.html,
  // while the output ends at the blank line.
  const QByteArray head = files.respond("GET", "/").serialize(true);
  EXPECT_TRUE(head.endsWith("\r\n\r\n"));
  EXPECT_TRUE(head.contains("Content-Length: 1\r\n"));
}

TEST(DeviceFileTest, AFileThatCannotBeReadWholeIsReportedAndLeftAsItIs) {
  QTemporaryDir dir;
  const QString hash(64, u'a');
  // A single bad entry refuses the whole file, even when the entries beside it are fine, as in the
  // first case. Skipping it would lose that device for good once the store was next saved. The
  // cases cover broken or cut-off JSON, wrong types at each level, an id of five digits, a
  // malformed hash and an empty file.
  const QByteArray cases[] = {
      R"({"devices": {"123456789": {}, "987654321": {"lastSeen": 5}}, garbage)",
      R"({"devices": {"123456789": {}})",
      R"({"devices": [1, 2]})",
      R"([1, 2])",
      R"({"devices": {"12345": {"lastSeen": 5}}})",
      R"({"devices": {"123456789": 5}})",
      R"({"devices": {"123456789": {"secretHash": "not a hash"}}})",
      "",
  };
  for (const QByteArray& content : cases) {
    SCOPED_TRACE(content.toStdString());
    const QString path = dir.path() + "/devices.json";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    QString error;
    EXPECT_FALSE(devices::DeviceFile::read(path, &error));
    EXPECT_FALSE(error.isEmpty());
    // The same file is opened again after the failed read, and its bytes must equal what was
    // written, so that an operator can still repair it.
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content);  // nothing was written over it
  }
  // A valid store with a secret hash reads fine.
  QFile f(dir.path() + "/good.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The counterpart to the refusals: the hash here is 64 characters of hexadecimal, and the three
  // values are read back one by one to show that they reach the right fields.
  f.write(R"({"format": 2, "legacyClaimsUntil": 0, "devices": {"123456789": {"lastSeen": 5, "secretHash": ")" +
          hash.toLatin1() + R"("}}})");
  f.close();
  QString error;
  const auto good = devices::DeviceFile::read(dir.path() + "/good.json", &error);
  ASSERT_TRUE(good) << error.toStdString();
  EXPECT_EQ(good->devices.value("123456789").secretHash, hash.toLatin1());
  EXPECT_EQ(good->devices.value("123456789").lastSeenSeconds, 5);
  EXPECT_EQ(good->legacyClaimsUntilSeconds, 0);
}

TEST(DeviceFileTest, AQuarterOfAMillionDevicesLoadWhole) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/devices.json";
  {
    // The inner block closes the file and frees the large JSON tree before the read begins. Ids
    // count up from 100'000'000, which keeps all 250'000 of them distinct and nine digits long.
    QJsonObject devices;
    const QString hash = QString::fromLatin1(DeviceStore::hashSecret("x"));
    for (int i = 0; i < 250'000; ++i) {
      devices.insert(QString::number(100'000'000 + i), QJsonObject{{"lastSeen", 1.7e9}, {"secretHash", hash}});
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{"format", 2}, {"legacyClaimsUntil", 0}, {"devices", devices}}).toJson());
    // Guards the test itself: if the written form became more compact, the file might no longer be
    // large enough to prove anything about big stores.
    ASSERT_GT(f.size(), 16 * 1024 * 1024);
  }
  QString error;
  const auto file = devices::DeviceFile::read(path, &error);
  ASSERT_TRUE(file) << error.toStdString();
  EXPECT_EQ(file->devices.size(), 250'000);
}

TEST(OriginPolicyTest, ForeignPagesAreRefusedOnBothEndpointsAndTheOperatorsOriginsOnTheConsoleOnly) {
  // The configured origins are normalised as well: the capitals and the trailing slash given here
  // must not keep them from matching what a browser sends.
  const OriginPolicy policy({"https://Console.Example.com", "https://other.example:8443/"});
  struct Case {
    const char* host;
    const char* origin;  // nullptr: no Origin field
    bool supporter;
    bool agent;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", nullptr, true, true},                     // not a browser
      {"127.0.0.1:8443", "https://127.0.0.1:8443", true, true},    // the console's own page
      {"support.example.com", "https://SUPPORT.example.com:443", true, true},
      {"127.0.0.1:8443", "https://console.example.com", true, false},
      {"127.0.0.1:8443", "https://other.example:8443", true, false},
      {"127.0.0.1:8443", "https://other.example", false, false},   // another port is another origin
      {"127.0.0.1:8443", "http://127.0.0.1:8443", false, false},   // not the console's scheme
      {"127.0.0.1:8443", "https://evil.example", false, false},
      {"127.0.0.1:8443", "null", false, false},                    // sandboxed or opaque pages
      {"127.0.0.1:8443", "", false, false},
      {"[::1]:8443", "https://[::1]:8443", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.origin ? c.origin : "(none)"));
    HttpRequestHead head;
    head.fields.insert("host", c.host);
    // A missing Origin and an empty one are different cases: the first is let in on both
    // endpoints, the second on neither. The field is therefore inserted only when the case has
    // one.
    if (c.origin) head.fields.insert("origin", c.origin);
    EXPECT_EQ(policy.allowsSupporter(head), c.supporter);
    EXPECT_EQ(policy.allowsAgent(head), c.agent);
  }
  EXPECT_EQ(OriginPolicy::normalize("https://a.example:443"), "https://a.example");
  // No scheme, a path, a user name, and a scheme that is not accepted. Each gives no value at all,
  // not a shortened origin that could match by accident.
  for (const char* bad : {"a.example", "https://a.example/path", "https://u@a.example", "ftp://a.example"}) {
    EXPECT_FALSE(OriginPolicy::normalize(bad).has_value()) << bad;
  }
}

TEST(TlsPolicyTest, OnlyAeadSuitesWithForwardSecrecyAreAccepted) {
  // The filter starts from what Qt's TLS library offers on this machine, so the suites required
  // below must be supported there as well as accepted.
  const QList<QSslCipher> accepted = acceptedCiphers(QSslConfiguration::supportedCiphers());
  QStringList names;
  for (const QSslCipher& c : accepted) names << c.name();
  // The required names come first because the loop below would pass on an empty list.
  EXPECT_TRUE(names.contains("ECDHE-ECDSA-AES128-GCM-SHA256")) << names.join(' ').toStdString();
  EXPECT_TRUE(names.contains("ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_TRUE(names.contains("TLS_AES_128_GCM_SHA256"));
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    // TLS 1.3 suites start with "TLS_" and do not name their key exchange; for the older protocol
    // the ephemeral exchange has to be visible as "ECDHE-".
    EXPECT_TRUE(name.startsWith("TLS_") || name.startsWith("ECDHE-"));
    EXPECT_TRUE(name.contains("GCM") || name.contains("CHACHA20"));
    EXPECT_FALSE(name.contains("PSK"));
  }
}

// QSslCertificate::verify() trusts the default configuration's CAs; lets it trust `ca` for a while.
class TrustedCa {
 public:
  // The old configuration is saved before the body runs, and the CA is added to a copy, so the CAs
  // trusted so far stay trusted.
  explicit TrustedCa(const QSslCertificate& ca) : saved_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration c = saved_;
    c.addCaCertificate(ca);
    QSslConfiguration::setDefaultConfiguration(c);
  }
  // Guards may be nested, as in the test below, because locals are destroyed in reverse order: the
  // inner one puts back the outer one's configuration, and the outer one the original.
  ~TrustedCa() { QSslConfiguration::setDefaultConfiguration(saved_); }

 private:
  QSslConfiguration saved_;
};

TEST(LocalCertificateAuthorityTest, GeneratesOnceReusesAndRenewsForNewAddresses) {
  QTemporaryDir dir;
  const LocalCertificates first = ensureLocalCertificates(dir.path() + "/tls", {"127.0.0.1"});
  ASSERT_TRUE(first.ok) << first.error.toStdString();
  EXPECT_TRUE(first.generated);
  EXPECT_FALSE(QFile::exists(dir.path() + "/tls/ca.key"));  // the CA cannot sign anything else
  // Masking leaves just the read bits of group and others, and the result must be empty: only the
  // owner may read the private key.
  EXPECT_EQ(QFile::permissions(first.keyPath) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

  QFile caFile(first.caPath), chainFile(first.certificatePath);
  ASSERT_TRUE(caFile.open(QIODevice::ReadOnly) && chainFile.open(QIODevice::ReadOnly));
  const QList<QSslCertificate> ca = QSslCertificate::fromData(caFile.readAll(), QSsl::Pem);
  const QList<QSslCertificate> chain = QSslCertificate::fromData(chainFile.readAll(), QSsl::Pem);
  ASSERT_EQ(ca.size(), 1);
  ASSERT_GE(chain.size(), 1);
  EXPECT_FALSE(QSslCertificate::verify({chain.first()}, "127.0.0.1").isEmpty());  // not trusted by itself
  TrustedCa trusted(ca.first());
  // `verify` returns the list of errors, so empty means accepted. The certificate also covers
  // "localhost", which was not asked for, and it is still refused for a foreign name although its
  // CA is trusted.
  EXPECT_TRUE(QSslCertificate::verify({chain.first(), ca.first()}, "127.0.0.1").isEmpty());
  EXPECT_TRUE(QSslCertificate::verify({chain.first(), ca.first()}, "localhost").isEmpty());
  EXPECT_FALSE(QSslCertificate::verify({chain.first(), ca.first()}, "example.org").isEmpty());

  // The same directory is used again. The wildcard address names no host that the certificate
  // would have to cover, so the existing files are kept.
  const LocalCertificates again = ensureLocalCertificates(dir.path() + "/tls", {"0.0.0.0"});
  ASSERT_TRUE(again.ok);
  EXPECT_FALSE(again.generated);

  // This address is not in the existing certificate, so the set is made anew. As the old CA's key
  // was not kept, a new certificate needs a new CA, which the last check confirms; whoever trusted
  // the old one has to trust the new one.
  const LocalCertificates widened = ensureLocalCertificates(dir.path() + "/tls", {"192.0.2.7"});
  ASSERT_TRUE(widened.ok) << widened.error.toStdString();
  EXPECT_TRUE(widened.generated);
  QFile newChain(widened.certificatePath), newCa(widened.caPath);
  ASSERT_TRUE(newChain.open(QIODevice::ReadOnly) && newCa.open(QIODevice::ReadOnly));
  const auto leaf = QSslCertificate::fromData(newChain.readAll(), QSsl::Pem).first();
  const auto root = QSslCertificate::fromData(newCa.readAll(), QSsl::Pem).first();
  TrustedCa trustedNew(root);
  EXPECT_TRUE(QSslCertificate::verify({leaf, root}, "192.0.2.7").isEmpty());
  EXPECT_NE(root, ca.first());
}

}  // namespace
