// The real server program under a low file-descriptor limit: it says what it has at the start, fits its
// limits to it, and when the descriptors run out it keeps trying to accept instead of going deaf.
// Not in the sanitizer build: the sanitizers' own checks need descriptors (a pipe to probe memory) and
// report false errors in a process that has none left.
#include "server/KorventaServer.h"
#include "tests/server/ServerFixture.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/SilentConnections.h"
#include "tests/support/EventLoop.h"

#include <QDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace korventa::server;
using korventa::test::ServerTestClient;
using korventa::test::SilentConnections;
using korventa::test::waitUntil;
using namespace std::chrono_literals;

namespace {

using DescriptorExhaustionTest = korventa::test::ServerFixture;

int openDescriptors(qint64 pid) {
  // Every entry: sockets and pipes are links to nothing (System), the database's files links to files.
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  return static_cast<int>(fds.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

TEST_F(DescriptorExhaustionTest, AcceptingComesBackAfterTheProcessRanOutOfFileDescriptors) {
  const QString stateDir = options().stateDir;
  korventa::test::ServerProcess started;
  // A low soft limit below a hard one, as a shell with `ulimit -Sn 200` would give it.
  ASSERT_TRUE(started.start(stateDir, [] {
    const rlimit low{200, 256};
    ::setrlimit(RLIMIT_NOFILE, &low);
  })) << started.output.toStdString();
  QProcess& server = started.process;
  const QByteArray& output = started.output;
  const quint16 port = started.port;
  EXPECT_TRUE(output.contains("file descriptors: 256 allowed (soft limit raised from 200)")) << output.toStdString();
  EXPECT_TRUE(output.contains("limits lowered to fit the file descriptors: 196 connections")) << output.toStdString();

  // Now only a few more descriptors than the server holds: the silent connections take them all. The
  // store's and the audit log's writer threads open their database files a moment after the start; the
  // count is taken once it has settled (unchanged for a second), or those threads would take the few left.
  const qint64 pid = server.processId();
  int settled = openDescriptors(pid);
  for (int unchanged = 0, tries = 0; unchanged < 10 && tries < 100; ++tries) {
    korventa::test::pumpFor(100ms);
    const int now = openDescriptors(pid);
    unchanged = now == settled ? unchanged + 1 : 0;
    settled = now;
  }
  const rlimit tight{static_cast<rlim_t>(settled + 6), 256};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &tight, nullptr), 0);
  SilentConnections silent;
  ASSERT_TRUE(silent.open(port, 30, true));
  ASSERT_TRUE(waitUntil([&] { return output.contains("accepting paused: no file descriptor left"); }, 10s))
      << output.toStdString();

  // Once they are gone, supporters get in again, while the limit stays as tight.
  silent.closeAll();
  const QString ca = stateDir + "/tls/ca.pem";
  const QUrl url(QStringLiteral("wss://127.0.0.1:%1%2").arg(port).arg(QLatin1String(kSupporterPath)));
  auto supporter = std::make_unique<ServerTestClient>(ca, url);
  EXPECT_TRUE(supporter->waitOpen(10s)) << output.toStdString();
  EXPECT_TRUE(waitUntil([&] { return output.contains("accepting again ("); }));
  EXPECT_EQ(output.count("accepting paused"), 1) << output.toStdString();
  supporter.reset();
  server.terminate();
  EXPECT_TRUE(server.waitForFinished(10000));
}

}  // namespace
