// The audit table on a real PostgreSQL, started in a temporary directory for the test (skipped where
// the PostgreSQL server programs are not installed): the same table, and the same refusals.
#include "server/audit/AuditTable.h"

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <unistd.h>

namespace korventa::server {
namespace {

// Starts a throwaway PostgreSQL server and checks that the audit table accepts new rows there and
// refuses every attempt to change or remove them. The server lives as long as the
// TemporaryPostgres object in the test and is reachable only through a Unix socket in its
// temporary directory. The test connects to that socket, prepares the table, appends two events,
// tries to alter them and then reads them back.
const QString kBin = QStringLiteral("/usr/lib/postgresql/15/bin");

// PostgreSQL refuses to run as root: as root the server runs as the "postgres" user.
class TemporaryPostgres {
 public:
  bool start() {
    if (!dir_.isValid() || !QFile::exists(kBin + "/initdb")) return false;
    // QTemporaryDir makes the directory for its owner alone; the "postgres" user must be able to
    // create the data directory, the log and the socket in it.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                           QFile::WriteOther | QFile::ExeOther);
    // pg_ctl's -w returns only once the server accepts connections, so the test can connect
    // straight after. User and port must match those the test sets.
    return run("initdb", {"-D", data(), "-A", "trust", "-U", "korventa"}) &&
           run("pg_ctl", {"-D", data(), "-w", "-l", dir_.filePath("log"), "-o",
                          "-k " + dir_.path() + " -p 55439 -c listen_addresses=''", "start"});
  }
  // The body runs before dir_ is destroyed, so the server has stopped before its files are
  // deleted. An immediate stop skips the clean shutdown, which data about to be thrown away does
  // not need.
  ~TemporaryPostgres() {
    if (QFile::exists(data() + "/postmaster.pid")) run("pg_ctl", {"-D", data(), "-w", "-m", "immediate", "stop"});
  }
  QString socketDir() const { return dir_.path(); }

 private:
  QString data() const { return dir_.filePath("data"); }
  bool run(const QString& program, const QStringList& args) {
    QProcess p;
    if (::geteuid() == 0) p.start("runuser", QStringList{"-u", "postgres", "--", kBin + "/" + program} + args);
    else p.start(kBin + "/" + program, args);
    return p.waitForFinished(60000) && p.exitCode() == 0;
  }
  QTemporaryDir dir_;
};

TEST(AuditPostgres, TheTableRefusesEveryChangeThere) {
  TemporaryPostgres postgres;
  if (!postgres.start()) GTEST_SKIP() << "no PostgreSQL server to start here";
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "audit-pg");
    ASSERT_TRUE(db.isValid()) << "Qt's PostgreSQL driver (libqt6sql6-psql)";
    // libpq takes a host that begins with a slash as a socket directory; the port is then part of
    // the socket's file name.
    db.setHostName(postgres.socketDir());
    db.setPort(55439);
    db.setUserName("korventa");
    db.setDatabaseName("postgres");
    ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    const MigrationResult r = prepareAuditTable(db);
    ASSERT_TRUE(r.ok) << r.error.toStdString();

    AuditEvent e;
    e.kind = AuditEvent::Kind::report;
    e.atMs = 1767225600000;
    e.deviceId = "111111111";
    e.moved = QJsonObject{{"chat", QJsonObject{{"toPerson", 1}}}};
    QString error;
    ASSERT_TRUE(appendAuditEvents(db, {e, e}, &error)) << error.toStdString();
    // TRUNCATE is tried separately because PostgreSQL does not fire DELETE triggers for it.
    for (const char* sql : {"UPDATE audit_events SET outcome = 'x'", "DELETE FROM audit_events WHERE seq = 1",
                            "DELETE FROM audit_events", "TRUNCATE audit_events"}) {
      QSqlQuery q(db);
      EXPECT_FALSE(q.exec(QString::fromLatin1(sql))) << sql;
      EXPECT_TRUE(q.lastError().text().contains("append-only")) << sql << ": " << q.lastError().text().toStdString();
    }
    std::vector<AuditRecord> records;
    ASSERT_TRUE(readAuditRecords(db, {}, [&](const AuditRecord& rec) { records.push_back(rec); }, &error));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].event, e);
    EXPECT_LT(records[0].seq, records[1].seq);
    db.close();
  }
  // The inner block has ended by now, so no handle or query still uses the connection when Qt
  // removes it.
  QSqlDatabase::removeDatabase("audit-pg");
}

}  // namespace
}  // namespace korventa::server
