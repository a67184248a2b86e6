/*
 * Turns the process's Qt messages into single lines on stderr. installServerLog stores the style
 * and registers writeLine with Qt, which then calls it for the messages that get logged; writeLine
 * has formatLogLine build the whole line before writing it. The style is kept in a variable here
 * because a Qt message handler is a plain function and gets no data of its own.
 */
#include "server/ServerLog.h"

#include <cstdio>

namespace korventa::server {
Q_LOGGING_CATEGORY(lcServer, "korventa.server")

namespace {

LogStyle installedStyle = LogStyle::plain;

// Syslog priorities (sd-daemon(3)).
int syslogLevel(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return 7;
    case QtInfoMsg: return 6;
    case QtWarningMsg: return 4;
    case QtCriticalMsg: return 3;
    case QtFatalMsg: return 2;
  }
  return 6;
}

QByteArray escaped(const QString& message) {
  QByteArray out;
  const QByteArray utf8 = message.toUtf8();
  out.reserve(utf8.size());
  for (const char ch : utf8) {
    const auto byte = static_cast<unsigned char>(ch);
    // Works on UTF-8 bytes: those of a multi-byte character are 0x80 or above and pass unchanged,
    // while ESC becomes "\x1b".
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7f) out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
    else out += ch;
  }
  return out;
}

void writeLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray line = formatLogLine(type, context.category, message, installedStyle);
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

QByteArray formatLogLine(QtMsgType type, const char* category, const QString& message, LogStyle style) {
  QByteArray line;
  if (style == LogStyle::journal) line += '<' + QByteArray::number(syslogLevel(type)) + '>';
  // A null or empty category, or Qt's unnamed "default", adds no prefix.
  if (category && *category && qstrcmp(category, "default") != 0) line += QByteArray(category) + ": ";
  return line + escaped(message) + '\n';
}

LogStyle logStyleFromEnvironment() {
  return qEnvironmentVariableIsEmpty("JOURNAL_STREAM") ? LogStyle::plain : LogStyle::journal;
}

void installServerLog(LogStyle style) {
  // Set before the handler, so the first message already has the right style.
  installedStyle = style;
  qInstallMessageHandler(writeLine);
}

}  // namespace korventa::server
