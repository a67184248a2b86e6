// The server's log lines: one line per event whatever the message holds, and the syslog level in front
// when the journal reads them.
#include "server/ServerLog.h"

#include <gtest/gtest.h>

using namespace korventa::server;

namespace {

TEST(ServerLogTest, OneLinePerEventWithTheJournalsLevelPrefix) {
  const struct {
    QtMsgType type;
    const char* category;
    QString message;
    LogStyle style;
    QByteArray line;
  } cases[] = {
      {QtInfoMsg, "korventa.server", "agent 123 offline", LogStyle::plain, "korventa.server: agent 123 offline\n"},
      {QtInfoMsg, "korventa.server", "agent 123 offline", LogStyle::journal, "<6>korventa.server: agent 123 offline\n"},
      {QtWarningMsg, "korventa.server", "accepting paused", LogStyle::journal, "<4>korventa.server: accepting paused\n"},
      {QtCriticalMsg, "qt.network.ssl", "broken", LogStyle::journal, "<3>qt.network.ssl: broken\n"},
      {QtDebugMsg, "default", "plain qDebug", LogStyle::journal, "<7>plain qDebug\n"},
      // Something from outside (a name, a reason) cannot start a second, forged line.
      {QtInfoMsg, "korventa.server", "name \"a\n<3>korventa.server: forged\"", LogStyle::journal,
       "<6>korventa.server: name \"a\\n<3>korventa.server: forged\"\n"},
      {QtInfoMsg, "korventa.server", QString("tab\there\r\x01\x7f") + QChar(0x00e4), LogStyle::plain,
       "korventa.server: tab\\there\\r\\x01\\x7f\xc3\xa4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(formatLogLine(c.type, c.category, c.message, c.style), c.line);
  }
}

TEST(ServerLogTest, TheJournalStyleFollowsJournalStream) {
  qunsetenv("JOURNAL_STREAM");
  EXPECT_EQ(logStyleFromEnvironment(), LogStyle::plain);
  qputenv("JOURNAL_STREAM", "8:12345");
  EXPECT_EQ(logStyleFromEnvironment(), LogStyle::journal);
  qunsetenv("JOURNAL_STREAM");
}

}  // namespace
