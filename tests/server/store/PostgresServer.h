#pragma once
// A real PostgreSQL server of the test's own: a cluster made with initdb in a temporary directory,
// listening only on a socket in that directory (no TCP port, so parallel tests never meet). When the
// test runs as root it drops to the unprivileged user "nobody" (PostgreSQL refuses to run as root),
// which owns the directory. The server stops when this object goes, and a watchdog stops it if the
// test process dies without that.

#include "server/store/DatabaseLocation.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace korventa::test {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Makes the cluster and starts the server. False with error() when that failed (the log's end is in it).
  bool start();
  QString error() const { return error_; }

  // One server for the whole test program, started on first use (nullptr with `error` set when it
  // cannot be). It stops when the program ends.
  static PostgresServer* shared(QString* error);

  // A new, empty database on the server (each test gets its own).
  std::optional<server::DatabaseLocation> createDatabase(QString* error);
  // Stops the server at once, as a crash would, and starts it again on the same data.
  bool kill();
  bool startAgain();

  QString socketDirectory() const { return dir_->path(); }
  static constexpr char kUser[] = "korventa";

 private:
  bool run(const QStringList& command, QString* output = nullptr);
  QStringList asServerUser(const QStringList& command) const;
  QString binary(const char* name) const;
  QString logTail() const;
  bool startServer();

  std::unique_ptr<QTemporaryDir> dir_;
  bool dropPrivileges_ = false;
  bool running_ = false;
  int databases_ = 0;
  QString error_;
};

}  // namespace korventa::test
