#pragma once
// The log category of everything the server notices while it runs, and how its lines are written: one
// line per event on stderr, "korventa.server: …". When stderr goes to the systemd journal (JOURNAL_STREAM
// is set), each line starts with the syslog level in angle brackets ("<4>" for a warning, "<6>" for
// information), which journald takes as the entry's priority. Line breaks and other control characters in
// a message are written as escapes, so an event never spans two lines.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

namespace korventa::server {
Q_DECLARE_LOGGING_CATEGORY(lcServer)

enum class LogStyle { plain, journal };

// The line (with its "\n") written for one message.
QByteArray formatLogLine(QtMsgType type, const char* category, const QString& message, LogStyle style);

// Journal style when the environment says stderr is the journal, else plain.
LogStyle logStyleFromEnvironment();

// Routes every Qt message of the process through formatLogLine to stderr.
void installServerLog(LogStyle style);
}  // namespace korventa::server
