// The device store's tables on a real SQLite file and on a real PostgreSQL server: claims, the import
// of the JSON file of earlier servers, expiry, failing writes and several stores on one database.
#include "server/devices/SqlDeviceStore.h"
#include "server/devices/DeviceTables.h"
#include "server/store/Database.h"
#include "tests/server/store/TestDatabases.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LogRecorder.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>

namespace korventa::server {
namespace {

using test::Backend;
using test::waitUntil;
using Claim = DeviceStore::Claim;
using namespace std::chrono_literals;

// This is 86,400,000, the millisecond unit in which the tests move their clock and date the row
// they insert by hand.
constexpr qint64 kDayMs = 24LL * 3600 * 1000;
constexpr qint64 kStart = 1'780'000'000'000;  // the tests' clock starts here (milliseconds)

// A database connection and a store on it; the store goes first.
struct OpenStore {
  // Members are destroyed in reverse order of declaration, so `database` must stay above `store`:
  // the store was opened on a reference to it.
  std::unique_ptr<Database> database;
  std::unique_ptr<SqlDeviceStore> store;
};

// The fixture gives each test an empty database of the backend in GetParam(). Every connect()
// makes a new connection to that same `location`, which is how a test plays a second server or
// looks at the tables independently of the store under test.
class SqlDeviceStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QString error;
    const auto fresh = test::freshDatabase(GetParam(), dir, &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    location = *fresh;
  }

  SqlDeviceStore::Settings settings() {
    SqlDeviceStore::Settings s;
    s.importFile = dir.filePath("devices.json");
    // The lambda reads `now` at each call, so `now += ...` in a test also moves the clock of
    // stores that are already open.
    s.nowMs = [this] { return now.load(); };
    // Short, so that a test of failing writes sees several retries within a tenth of a second.
    s.writer.retryAfter = 20ms;
    return s;
  }
  // ASSERT_* needs a function returning void, so a failure is recorded with EXPECT_* and the
  // caller gets a null pointer to check for.
  std::unique_ptr<Database> connect() {
    QString error;
    auto database = Database::open(location, &error);
    EXPECT_TRUE(database) << error.toStdString();
    return database;
  }
  // This overload records no failure when the store refuses to open, for tests that expect a
  // refusal and its text. Without a connection the store stays null and `error` is left untouched,
  // as connect() has already reported the reason.
  OpenStore open(SqlDeviceStore::Settings s, QString* error) {
    OpenStore opened{connect(), nullptr};
    if (opened.database) opened.store = SqlDeviceStore::open(*opened.database, std::move(s), error);
    return opened;
  }
  OpenStore open() { return open(settings()); }
  OpenStore open(SqlDeviceStore::Settings s) {
    QString error;
    OpenStore opened = open(std::move(s), &error);
    EXPECT_TRUE(opened.store) << error.toStdString();
    return opened;
  }
  // The query runs on a connection of its own, so it sees what has been committed and not what a
  // store still has queued. After a failed query the result is 0, next to the recorded failure.
  qint64 count(const QString& sql) {
    const auto database = connect();
    QSqlQuery q(database->connection());
    EXPECT_TRUE(q.exec(sql) && q.next()) << sql.toStdString();
    return q.value(0).toLongLong();
  }
  qint64 issued() { return count("SELECT COUNT(*) FROM devices WHERE reserved = 0"); }
  void writeFile(const QByteArray& content) {
    QFile f(dir.filePath("devices.json"));
    // Truncate matters where one test writes several files in turn: a shorter one must not keep
    // the tail of its predecessor.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
  }
  // Has to succeed before a test may expect another store or count() to see a change, because
  // assignNew() and confirm() return before their rows are written.
  static bool allWritten(SqlDeviceStore& store) { return waitUntil([&] { return store.allWritten(); }); }

  QTemporaryDir dir;
  DatabaseLocation location;
  std::atomic<qint64> now{kStart};
};

// The same table of claims is checked twice: on the store that handed the IDs out, and on a second
// store that can know them only from the database.
TEST_P(SqlDeviceStoreTest, AnIdIsClaimedAgainOnlyWithItsSecretBeforeAndAfterItIsWritten) {
  OpenStore a = open();
  const QRegularExpression nineDigits("^[1-9][0-9]{8}$");
  QSet<QString> ids;
  // The set swallows duplicates, so a size of 50 after 50 calls shows that no ID came twice.
  for (int i = 0; i < 50; ++i) ids.insert(a.store->assignNew(DeviceStore::hashSecret(QString::number(i))));
  EXPECT_EQ(ids.size(), 50);
  for (const QString& id : ids) EXPECT_TRUE(nineDigits.match(id).hasMatch()) << id.toStdString();
  const QString withSecret = a.store->assignNew(DeviceStore::hashSecret("s3cret"));
  // An empty hash stands for a device without a secret.
  const QString withoutSecret = a.store->assignNew({});

  struct Case {
    QString id;
    // No value means the device sent no secret, an empty string that it sent an empty one. The
    // table expects the same answer for both.
    std::optional<QString> secret;
    Claim expected;
  };
  // The trailing space in the second case shows that a secret must match exactly. A secret offered
  // for a device that has none is refused too, instead of being ignored or adopted.
  const Case cases[] = {
      {withSecret, QStringLiteral("s3cret"), Claim::bySecret},
      {withSecret, QStringLiteral("s3cret "), Claim::refused},
      {withSecret, QString(), Claim::refused},
      {withSecret, std::nullopt, Claim::refused},
      {withoutSecret, std::nullopt, Claim::legacy},
      {withoutSecret, QString(), Claim::legacy},
      {withoutSecret, QStringLiteral("guess"), Claim::refused},
      {QStringLiteral("000000001"), std::nullopt, Claim::refused},  // never handed out
      {QStringLiteral("000000001"), QStringLiteral("s3cret"), Claim::refused},
  };
  const auto checkClaims = [&](SqlDeviceStore& store, const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(when) + ": " + c.id.toStdString() + " / " + c.secret.value_or("(none)").toStdString());
      EXPECT_EQ(store.claim(c.id, c.secret), c.expected);
    }
  };
  checkClaims(*a.store, "queued");
  ASSERT_TRUE(allWritten(*a.store));
  OpenStore b = open();  // another server on the same database
  checkClaims(*b.store, "written");
  // 50 from the loop plus the two with and without a secret. The refused claims added no rows, and
  // reservations are left out by issued().
  EXPECT_EQ(issued(), 52);
  // The table holds the secret's hash, never the secret.
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE secret_hash = '" + DeviceStore::hashSecret("s3cret") + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE secret_hash LIKE '%s3cret%'"), 0);
  // IDs still unused at hand are reservations, never claimable.
  EXPECT_GT(count("SELECT COUNT(*) FROM devices WHERE reserved = 1"), 0);

  // Giving a device without a secret one ends its claims without it, at once and for every server.
  a.store->confirm(withoutSecret, DeviceStore::hashSecret("new"));
  // There is no wait after confirm(), so the store must answer from the change it still holds, not
  // from the older row.
  EXPECT_EQ(a.store->claim(withoutSecret, std::nullopt), Claim::refused);
  EXPECT_EQ(a.store->claim(withoutSecret, QStringLiteral("new")), Claim::bySecret);
  ASSERT_TRUE(allWritten(*a.store));
  // This store was open before the change and answered `legacy` for the same claim above, so it
  // has to look at the database again.
  EXPECT_EQ(b.store->claim(withoutSecret, std::nullopt), Claim::refused);
  EXPECT_EQ(b.store->claim(withoutSecret, QStringLiteral("new")), Claim::bySecret);

  // A store that stops releases the IDs it kept at hand.
  a.store.reset();
  // Just the stores are reset and their connections stay open: it is the store's destructor that
  // gives the reservations back.
  b.store.reset();
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE reserved = 1"), 0);
  EXPECT_EQ(issued(), 52);
}

TEST_P(SqlDeviceStoreTest, AFileFromBeforeSecretsStartsTheGraceTimeAtItsImportAndTheStoreKeepsIt) {
  // Neither a legacyClaimsUntil nor a secretHash is in this file, so the store has to work out the
  // deadline itself: the import time plus the grace time, converted from seconds to milliseconds.
  const QByteArray old = R"({"devices": {"123456789": {"lastSeen": 5}, "987654321": {"lastSeen": 6}}})";
  writeFile(old);
  {
    // The scope closes this store before the clock moves. The stores opened later no longer find
    // the JSON file, so they can take the deadline from nowhere but the database.
    OpenStore a = open();
    EXPECT_EQ(a.store->legacyClaimsUntilMs(), kStart + DeviceStore::kLegacyGraceSeconds * 1000);
    EXPECT_EQ(a.store->claim("123456789", std::nullopt), Claim::legacy);
  }
  EXPECT_FALSE(QFile::exists(dir.filePath("devices.json")));
  QFile kept(dir.filePath("devices.json.imported"));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), old);

  // This is the last millisecond of grace. With a grace time of G the clock stands at kStart + G -
  // 1 and the claim passes; one millisecond later it equals the deadline and the claim is refused.
  now += DeviceStore::kLegacyGraceSeconds * 1000 - 1;
  EXPECT_EQ(open().store->claim("123456789", std::nullopt), Claim::legacy);
  now += 1;
  EXPECT_EQ(open().store->claim("123456789", std::nullopt), Claim::refused);
  EXPECT_EQ(issued(), 2);
}

TEST_P(SqlDeviceStoreTest, TheImportKeepsEveryIdWithItsSecretOnceAndNeverOverwritesAStoredDevice) {
  QString existing;
  {
    // Nothing waits for allWritten() here, so closing the store must write the queued device. Were
    // its row missing, the import below would take the file's entry for this ID, and the claim
    // with "stored" would fail.
    OpenStore a = open();
    existing = a.store->assignNew(DeviceStore::hashSecret("stored"));
  }
  QJsonObject devices;
  QStringList ids;
  for (int i = 0; i < 1000; ++i) {
    const QString id = QString::number(200'000'000 + i * 7);
    ids.append(id);
    QJsonObject entry{{"lastSeen", 1.7e9}};
    // Even indexes get a secret, which is the ID itself, and odd ones get none.
    if (i % 2 == 0) entry.insert("secretHash", QString::fromLatin1(DeviceStore::hashSecret(id)));
    devices.insert(id, entry);
  }
  devices.insert(existing, QJsonObject{{"lastSeen", 1.7e9},
                                       {"secretHash", QString::fromLatin1(DeviceStore::hashSecret("other"))}});
  // The file counts in seconds and the store in milliseconds: 1.9e9 has to come back as
  // 1'900'000'000'000.
  writeFile(QJsonDocument(QJsonObject{{"format", 2}, {"legacyClaimsUntil", 1.9e9}, {"devices", devices}}).toJson());

  OpenStore b = open();
  EXPECT_EQ(issued(), 1001);
  EXPECT_EQ(b.store->legacyClaimsUntilMs(), 1'900'000'000'000);
  // Steps of 111 pick ten entries from 0 to 999, alternately even and odd, so five have a secret
  // and five have none.
  for (int i = 0; i < 1000; i += 111) {
    SCOPED_TRACE(ids[i].toStdString());
    EXPECT_EQ(b.store->claim(ids[i], ids[i]), i % 2 == 0 ? Claim::bySecret : Claim::refused);
    EXPECT_EQ(b.store->claim(ids[i], std::nullopt), i % 2 == 0 ? Claim::refused : Claim::legacy);
  }
  EXPECT_EQ(b.store->claim(existing, QStringLiteral("stored")), Claim::bySecret);
  EXPECT_EQ(b.store->claim(existing, QStringLiteral("other")), Claim::refused);
  EXPECT_TRUE(QFile::exists(dir.filePath("devices.json.imported")));
  b.store.reset();

  // Only once: a later start finds no file and changes nothing.
  OpenStore c = open();
  EXPECT_EQ(issued(), 1001);
}

TEST_P(SqlDeviceStoreTest, ADamagedFileRefusesTheStartAndStaysAsItIs) {
  // The first is not valid JSON, the second has an ID of five digits, the third a hash that is
  // none. A single bad entry must refuse the file as a whole.
  const QByteArray cases[] = {
      R"({"devices": {"123456789": {}, "987654321": {"lastSeen": 5}}, garbage)",
      R"({"devices": {"12345": {"lastSeen": 5}}})",
      R"({"devices": {"123456789": {"secretHash": "not a hash"}}})",
  };
  for (const QByteArray& content : cases) {
    SCOPED_TRACE(content.toStdString());
    writeFile(content);
    QString error;
    OpenStore opened = open(settings(), &error);
    EXPECT_FALSE(opened.store);
    EXPECT_TRUE(error.contains("cannot be read whole")) << error.toStdString();
    QFile f(dir.filePath("devices.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content);
    // Nothing may be imported in part. The cases share one database, so a row left by one of them
    // would also fail the next.
    EXPECT_EQ(issued(), 0);
  }
}

// 20 devices are made on day 0. On day 9 five of them are seen again and three new ones are added,
// 23 in all. Just after day 10 the other 15 have gone unseen for longer than the limit, while 8
// were seen a day before.
TEST_P(SqlDeviceStoreTest, DevicesUnseenForTheExpiryTimeAreSweptInSmallBatchesAndOthersStay) {
  SqlDeviceStore::Settings s = settings();
  s.expiryDays = 10;
  // 15 is no multiple of 7, so the sweep needs two full batches and a last one of a single device.
  s.writer.sweepBatch = 7;
  QStringList old;
  QStringList recent;
  {
    OpenStore a = open(s);
    for (int i = 0; i < 20; ++i) old.append(a.store->assignNew(DeviceStore::hashSecret("x")));
    ASSERT_TRUE(allWritten(*a.store));
    now += 9 * kDayMs;
    for (int i = 0; i < 5; ++i) {
      // takeLast() also removes the ID from `old`, which leaves there exactly the 15 devices that
      // must go.
      a.store->confirm(old.takeLast(), {});  // seen again: stays
    }
    for (int i = 0; i < 3; ++i) recent.append(a.store->assignNew(DeviceStore::hashSecret("x")));
  }
  ASSERT_EQ(issued(), 23);
  // One millisecond past ten days since the first devices were seen.
  now += kDayMs + 1;
  {
    // Never expiring: the devices stay, only a reservation a stopped server left behind goes.
    SqlDeviceStore::Settings never = settings();
    never.expiryDays = 0;
    const auto database = connect();
    QSqlQuery q(database->connection());
    // Written by hand, since a store that closes normally releases its reservations. Two days is
    // old enough for the sweep to take the row.
    q.prepare("INSERT INTO devices (device_id, secret_hash, first_seen, last_seen, reserved) VALUES ('111111111', '', ?, ?, 1)");
    q.addBindValue(now - 2 * kDayMs);
    q.addBindValue(now - 2 * kDayMs);
    ASSERT_TRUE(q.exec());
    OpenStore b = open(never);
    EXPECT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM devices WHERE device_id = '111111111'") == 0; }));
    EXPECT_EQ(issued(), 23);
  }
  // Must exist before the store opens, or the sweep's message could be logged before anyone
  // records it.
  test::LogRecorder log;
  OpenStore c = open(s);
  EXPECT_TRUE(waitUntil([&] { return issued() == 8; })) << issued();
  // One message gives the total of 15 rather than a number for each batch.
  EXPECT_TRUE(waitUntil([&] { return log.saw("removed 15 devices not seen for 10 days"); }));
  for (const QString& id : old) EXPECT_EQ(c.store->claim(id, QStringLiteral("x")), Claim::refused) << id.toStdString();
  for (const QString& id : recent) EXPECT_EQ(c.store->claim(id, QStringLiteral("x")), Claim::bySecret) << id.toStdString();
}

TEST_P(SqlDeviceStoreTest, FailedWritesAreLoggedOnceKeptInMemoryAndWrittenWhenTheyCanBe) {
  OpenStore a = open();
  const QString first = a.store->assignNew(DeviceStore::hashSecret("1"));
  ASSERT_TRUE(allWritten(*a.store));
  const auto database = connect();
  QSqlQuery sql(database->connection());
  if (GetParam() == Backend::sqlite) {
    // The trigger makes each UPDATE of a row in `devices` fail while reads go on working. The test
    // can thus break writing under an open store from a second connection, and mend it by dropping
    // the trigger.
    ASSERT_TRUE(sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(FAIL, 'disk full'); END"));
  } else {
    ASSERT_TRUE(sql.exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'disk full'; END$$"));
    ASSERT_TRUE(sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON devices FOR EACH ROW EXECUTE FUNCTION refuse()"));
  }

  test::LogRecorder log;
  const QString second = a.store->assignNew(DeviceStore::hashSecret("2"));
  // The database still holds the hash of "1" for this device and the new one exists in memory
  // alone, which the claims below tell apart.
  a.store->confirm(first, DeviceStore::hashSecret("1b"));
  EXPECT_TRUE(waitUntil([&] { return !a.store->lastSaveSucceeded(); }));
  const QString third = a.store->assignNew(DeviceStore::hashSecret("3"));
  test::pumpFor(100ms);  // several retries fail meanwhile
  EXPECT_FALSE(a.store->checkWritable());
  // At 20 ms between retries, 100 ms leave room for about five, yet the failure is logged when it
  // begins and not again for each retry.
  EXPECT_EQ(log.lines().filter("cannot write the device store").size(), 1);
  EXPECT_TRUE(log.saw("disk full"));
  // What waits is what the store answers with.
  EXPECT_EQ(a.store->claim(second, QStringLiteral("2")), Claim::bySecret);
  EXPECT_EQ(a.store->claim(first, QStringLiteral("1b")), Claim::bySecret);
  EXPECT_EQ(a.store->claim(first, QStringLiteral("1")), Claim::refused);

  ASSERT_TRUE(sql.exec(GetParam() == Backend::sqlite ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON devices"));
  EXPECT_TRUE(waitUntil([&] { return a.store->checkWritable(); }));
  ASSERT_TRUE(allWritten(*a.store));
  EXPECT_EQ(log.lines().filter("written again").size(), 1);
  // A new store has none of the first one's memory, so these claims prove that the waiting changes
  // reached the tables.
  OpenStore b = open();
  EXPECT_EQ(b.store->claim(first, QStringLiteral("1b")), Claim::bySecret);
  EXPECT_EQ(b.store->claim(second, QStringLiteral("2")), Claim::bySecret);
  EXPECT_EQ(b.store->claim(third, QStringLiteral("3")), Claim::bySecret);
}

TEST_P(SqlDeviceStoreTest, StoresOnOneDatabaseNeverHandOutTheSameIdTwice) {
  // Four servers' stores, each with its own connections and writer, drawing from only 1,000 IDs so
  // that their reservations meet all the time.
  constexpr int kStores = 4;
  constexpr int kEach = 50;
  std::vector<OpenStore> stores;
  for (int i = 0; i < kStores; ++i) {
    SqlDeviceStore::Settings s = settings();
    // bounded(1000) gives 0 to 999, so the IDs run from 100000000 to 100000999. By the end 200 of
    // them are handed out, and about one draw in five or more hits a taken one.
    s.randomId = [] { return QString::number(100'000'000 + QRandomGenerator::global()->bounded(1000)); };
    s.reservedIds = 8;
    stores.push_back(open(s));
    ASSERT_TRUE(stores.back().store);
  }
  QStringList handedOut;
  for (int round = 0; round < kEach; ++round) {
    for (OpenStore& o : stores) {
      // The secret is the ID's index in `handedOut`, as size() is read before the append: "0" for
      // the first, "1" for the second. The last loop can therefore rebuild each secret from `i`.
      const QString id = o.store->assignNew(DeviceStore::hashSecret(QString::number(handedOut.size())));
      ASSERT_FALSE(id.isEmpty());
      handedOut.append(id);
    }
    test::runLoopBriefly();  // the writers' reservations come in
  }
  EXPECT_EQ(QSet<QString>(handedOut.begin(), handedOut.end()).size(), kStores * kEach);
  for (OpenStore& o : stores) ASSERT_TRUE(allWritten(*o.store));
  EXPECT_EQ(issued(), kStores * kEach);
  OpenStore reader = open();
  for (int i = 0; i < handedOut.size(); ++i) {
    // Had two stores written the same ID, one secret would have replaced the other and one of
    // these claims would be refused.
    ASSERT_EQ(reader.store->claim(handedOut[i], QString::number(i)), Claim::bySecret) << handedOut[i].toStdString();
  }
}

// Runs each TEST_P once per backend. The empty first argument leaves the suite without a prefix,
// and backendName supplies the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(, SqlDeviceStoreTest, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         test::backendName);

TEST(SqlDeviceStorePostgresTest, ADatabaseServerThatGoesAwayAndComesBackLosesNothing) {
  QString error;
  test::PostgresServer* postgres = test::PostgresServer::shared(&error);
  ASSERT_TRUE(postgres) << error.toStdString();
  const auto location = postgres->createDatabase(&error);
  ASSERT_TRUE(location) << error.toStdString();
  const auto database = Database::open(*location, &error);
  ASSERT_TRUE(database) << error.toStdString();
  SqlDeviceStore::Settings s;
  s.writer.retryAfter = 20ms;
  const auto store = SqlDeviceStore::open(*database, s, &error);
  ASSERT_TRUE(store) << error.toStdString();
  const QString before = store->assignNew(DeviceStore::hashSecret("a"));
  // The row must be stored before the server goes. A device still queued would be answered from
  // memory, and the claim below would not need the database.
  ASSERT_TRUE(waitUntil([&] { return store->allWritten(); }));

  ASSERT_TRUE(postgres->kill()) << postgres->error().toStdString();
  // Nothing to read from: the agent is asked to come back, never given a new ID in place of its own.
  EXPECT_EQ(store->claim(before, QStringLiteral("a")), Claim::unavailable);
  EXPECT_FALSE(store->checkWritable());
  // New devices still get IDs from those at hand; they are written once the server is back.
  const QString during = store->assignNew(DeviceStore::hashSecret("b"));
  ASSERT_FALSE(during.isEmpty());
  EXPECT_TRUE(waitUntil([&] { return !store->lastSaveSucceeded(); }));

  ASSERT_TRUE(postgres->startAgain()) << postgres->error().toStdString();
  // The same Database object has to find its way back to the restarted server first, so this wait
  // gets its own limit.
  EXPECT_TRUE(waitUntil([&] { return store->checkWritable(); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return store->allWritten(); }));
  EXPECT_EQ(store->claim(before, QStringLiteral("a")), Claim::bySecret);
  const auto other = Database::open(*location, &error);
  ASSERT_TRUE(other) << error.toStdString();
  const auto reader = SqlDeviceStore::open(*other, {}, &error);
  ASSERT_TRUE(reader) << error.toStdString();
  EXPECT_EQ(reader->claim(during, QStringLiteral("b")), Claim::bySecret);
}

}  // namespace
}  // namespace korventa::server
