/*
 * Runs PostgreSQL's own command-line tools to give tests a real server. Each step goes through
 * run(), which blocks until the tool ends and leaves the reason for a failure in error_. start()
 * prepares the directory, runs initdb, launches the watchdog and then calls startServer(), which
 * startAgain() uses too after kill(). shared() keeps one started server in a global test
 * environment, and createDatabase() gives each caller a separate database on it. running_ records
 * whether there is a server for the destructor to stop.
 */
#include "tests/server/store/PostgresServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace korventa::test {
namespace {

constexpr char kBinDir[] = "/usr/lib/postgresql/15/bin";
constexpr char kServerUser[] = "nobody";

class SharedServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { server.reset(); }
  std::unique_ptr<PostgresServer> server;
};

SharedServerEnvironment* sharedEnvironment() {
  // The static makes the registration happen once however often this is called. GoogleTest owns
  // the environment and deletes it, so nothing here may.
  static auto* environment =
      static_cast<SharedServerEnvironment*>(::testing::AddGlobalTestEnvironment(new SharedServerEnvironment));
  return environment;
}
// Registered before main() runs the tests, so that its TearDown stops the server.
[[maybe_unused]] const auto* const registered = sharedEnvironment();

}  // namespace

PostgresServer::PostgresServer() = default;

PostgresServer::~PostgresServer() {
  // Runs before dir_ is destroyed, and -w waits for the server to be down, so the data directory
  // is not removed under a running server. After kill() or a failed start there is nothing to
  // stop.
  if (running_) run({binary("pg_ctl"), "-D", dir_->path() + "/data", "-m", "immediate", "-w", "stop"});
}

QString PostgresServer::binary(const char* name) const { return QStringLiteral("%1/%2").arg(kBinDir, name); }

QStringList PostgresServer::asServerUser(const QStringList& command) const {
  if (!dropPrivileges_) return command;
  return QStringList{"runuser", "-u", kServerUser, "--"} + command;
}

bool PostgresServer::run(const QStringList& command, QString* output) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  const QStringList full = asServerUser(command);
  process.start(full.first(), full.mid(1));
  // waitForFinished() also returns false when the program could not be started or needs more than
  // 60 seconds. The message names the tool itself, not the runuser wrapper around it.
  if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    error_ = QStringLiteral("%1 failed: %2").arg(command.first(), QString::fromLocal8Bit(process.readAll()).trimmed());
    return false;
  }
  if (output) *output = QString::fromLocal8Bit(process.readAll());
  return true;
}

// pg_ctl sends the server's messages to this file and not to its own output, so run() alone could
// not say why a start failed. The last 2000 bytes are enough to show the end.
QString PostgresServer::logTail() const {
  QFile log(dir_->path() + "/log");
  if (!log.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = log.readAll();
  return QString::fromLocal8Bit(all.right(2000));
}

bool PostgresServer::start() {
  if (!QFile::exists(binary("initdb"))) {
    error_ = QStringLiteral("no PostgreSQL 15 in %1 (package postgresql-15)").arg(kBinDir);
    return false;
  }
  // Short: the server's socket path must stay under 108 bytes.
  dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/kpg-XXXXXX");
  if (!dir_->isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return false;
  }
  dropPrivileges_ = ::geteuid() == 0;
  if (dropPrivileges_) {
    const passwd* user = ::getpwnam(kServerUser);
    // The directory was made by root, and initdb and the server run as the other user, so
    // ownership must change before either writes there.
    if (!user || ::chown(QFile::encodeName(dir_->path()).constData(), user->pw_uid, user->pw_gid) != 0) {
      error_ = QStringLiteral("cannot give %1 to the user %2").arg(dir_->path(), kServerUser);
      return false;
    }
  }
  // With trust authentication no password is asked for, which is why createDatabase() can return a
  // location without one.
  if (!run({binary("initdb"), "-D", dir_->path() + "/data", "-A", "trust", "-U", kUser, "-E", "UTF8",
            "--locale=C", "--no-sync", "--no-instructions"})) {
    return false;
  }
  // Should this process die before it stops the server, the watchdog stops it.
  QProcess watchdog;
  watchdog.setStandardInputFile(QProcess::nullDevice());
  watchdog.setStandardOutputFile(QProcess::nullDevice());
  watchdog.setStandardErrorFile(QProcess::nullDevice());
  watchdog.setProgram("sh");
  // sh -c puts the first argument after the script into $0, here this process's ID, and the
  // directory into $1. After the shift "$@" is the whole pg_ctl command. kill -0 sends no signal
  // and just tells whether the process still exists.
  watchdog.setArguments(QStringList{"-c",
                                    "pid=$0; dir=$1; shift; while kill -0 \"$pid\" 2>/dev/null; do sleep 1; done; "
                                    "\"$@\"; rm -rf -- \"$dir\"",
                                    QString::number(QCoreApplication::applicationPid()), dir_->path()} +
                        asServerUser({binary("pg_ctl"), "-D", dir_->path() + "/data", "-m", "immediate", "stop"}));
  watchdog.startDetached();
  return startServer();
}

bool PostgresServer::startServer() {
  // fsync off: the tests' data need not survive a crash of the machine, and syncs would slow them.
  const QString settings = QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off -c max_connections=200")
                               .arg(dir_->path());
  if (!run({binary("pg_ctl"), "-D", dir_->path() + "/data", "-o", settings, "-l", dir_->path() + "/log", "-w",
            "-t", "60", "start"})) {
    error_ += QStringLiteral("\n%1").arg(logTail());
    return false;
  }
  running_ = true;
  return true;
}

bool PostgresServer::kill() {
  // An immediate stop skips the shutdown checkpoint, so the next start goes through crash recovery
  // on the same data.
  if (!run({binary("pg_ctl"), "-D", dir_->path() + "/data", "-m", "immediate", "-w", "stop"})) return false;
  running_ = false;
  return true;
}

bool PostgresServer::startAgain() { return startServer(); }

PostgresServer* PostgresServer::shared(QString* error) {
  SharedServerEnvironment* environment = sharedEnvironment();
  if (!environment->server) {
    auto server = std::make_unique<PostgresServer>();
    // A server that did not start is dropped and not kept, so the next caller tries afresh.
    if (!server->start()) {
      *error = server->error();
      return nullptr;
    }
    environment->server = std::move(server);
  }
  return environment->server.get();
}

std::optional<server::DatabaseLocation> PostgresServer::createDatabase(QString* error) {
  // The counter goes up before use, so the names are test1, test2 and so on. Nothing drops these
  // databases; they go with the cluster's directory.
  const QString name = QStringLiteral("test%1").arg(++databases_);
  if (!run({binary("psql"), "-h", dir_->path(), "-U", kUser, "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-q", "-c",
            QStringLiteral("CREATE DATABASE %1").arg(name)})) {
    *error = error_;
    return std::nullopt;
  }
  server::DatabaseLocation location;
  location.kind = server::DatabaseLocation::Kind::postgresql;
  // A host that begins with a slash is taken by PostgreSQL's client library as the directory of
  // the server's socket.
  location.host = dir_->path();
  location.user = kUser;
  location.name = name;
  return location;
}

}  // namespace korventa::test
