/*
 * Takes the audit command from its arguments to the printed list. The options are parsed and
 * checked first, and only then is the database opened and its audit table prepared. Records pass
 * one by one from readAuditRecords() through a callback to `out`, while messages go to `err`, so
 * an export holds nothing but records. A wrong command line ends with 2, trouble with the database
 * with 1.
 */
#include "server/audit/AuditCommand.h"

#include "server/audit/AuditFormat.h"
#include "server/audit/AuditTable.h"
#include "server/store/Database.h"
#include "server/store/ServerDatabase.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>

#include <optional>

namespace korventa::server {
namespace {

// Which end of the day a date alone stands for; parseTime() ignores it when the text has a time.
enum class Edge { start, end };

// A date alone is the start (or the last millisecond) of that day in UTC; a date and time without an
// offset is UTC.
std::optional<qint64> parseTime(const QString& text, Edge edge) {
  const QDate day = QDate::fromString(text, Qt::ISODate);
  if (day.isValid() && text.size() == 10) {
    const QDateTime start(day, QTime(0, 0), QTimeZone::utc());
    // One millisecond before the next midnight, so the day ends at 23:59:59.999.
    return edge == Edge::start ? start.toMSecsSinceEpoch() : start.addDays(1).toMSecsSinceEpoch() - 1;
  }
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) return std::nullopt;
  // Qt marks a time without an offset as local. Setting the zone keeps the clock reading and
  // changes only its meaning: 10:00 stays 10:00, now in UTC. Times with "Z" or an offset are left
  // alone.
  if (at.timeSpec() == Qt::LocalTime) at.setTimeZone(QTimeZone::utc());
  return at.toMSecsSinceEpoch();
}

// Writes UTF-8 whatever the locale of the terminal is, and ends the line itself.
void print(std::FILE* f, const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f);
  std::fputc('\n', f);
}

}  // namespace

int runAuditCommand(const QStringList& arguments, const QString& defaultStateDir, std::FILE* out, std::FILE* err) {
  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral("Lists the audit trail of requests and sessions, oldest first."));
  const QCommandLineOption help({"h", "help"}, "Show this help.");
  const QCommandLineOption state("state-dir", "The server's state directory (default: as the server's).", "dir");
  const QCommandLineOption since("since", "Only from this time on (ISO 8601; a date alone: from its start; UTC "
                                          "unless an offset is given).", "time");
  const QCommandLineOption until("until", "Only up to this time (a date alone: to its end).", "time");
  const QCommandLineOption account("account", "Only what this supporter account did.", "login");
  const QCommandLineOption device("device", "Only what concerned this device ID.", "id");
  const QCommandLineOption format("format", "text (default) or jsonl (one JSON object per line, for export).",
                                  "format", "text");
  const QCommandLineOption database("database", "The server's --database, when it has one.", "location");
  const QCommandLineOption passwordFile("database-password-file", "The server's --database-password-file.", "file");
  p.addOptions({help, state, database, passwordFile, since, until, account, device, format});
  QStringList args = arguments;
  // The parser skips the program's name but would take "audit" for a positional argument, which is
  // refused below.
  if (args.size() >= 2) args.removeAt(1);  // "audit"
  // parse() reports errors back, where process() would end the program itself; the caller gets an
  // exit status instead.
  if (!p.parse(args)) {
    print(err, QStringLiteral("korventa-server audit: %1").arg(p.errorText()));
    return 2;
  }
  // Comes before the checks of the values, so --help works even next to a malformed time or
  // format.
  if (p.isSet(help)) {
    print(out, p.helpText().replace(QStringLiteral("[options]"), QStringLiteral("audit [options]")));
    return 0;
  }
  if (!p.positionalArguments().isEmpty()) {
    print(err, QStringLiteral("korventa-server audit: unexpected argument %1").arg(p.positionalArguments().first()));
    return 2;
  }
  AuditQuery query;
  // Both bounds share one loop, each with its own edge and its own place in the query. A bound
  // that was not given stays as AuditQuery starts it.
  for (const auto& [option, edge, target] :
       {std::tuple{&since, Edge::start, &query.sinceMs}, std::tuple{&until, Edge::end, &query.untilMs}}) {
    if (!p.isSet(*option)) continue;
    *target = parseTime(p.value(*option), edge);
    // Unreadable text ends the command; going on without the bound would list more than was asked
    // for.
    if (!*target) {
      print(err, QStringLiteral("korventa-server audit: --%1 wants an ISO 8601 date or time, not %2")
                     .arg(option->names().first(), p.value(*option)));
      return 2;
    }
  }
  // An option that was not given leaves its field an empty string.
  query.account = p.value(account);
  query.deviceId = p.value(device);
  const QString how = p.value(format);
  if (how != QLatin1String("text") && how != QLatin1String("jsonl")) {
    print(err, QStringLiteral("korventa-server audit: --format is text or jsonl, not %1").arg(how));
    return 2;
  }

  const QString stateDir = p.isSet(state) ? p.value(state) : defaultStateDir;
  QString error;
  std::optional<DatabaseLocation> location;
  if (p.isSet(database)) {
    // A location that cannot be parsed is a mistake in the command line, hence 2 and not 1.
    location = parseDatabaseLocation(p.value(database), QString(), &error);
    if (!location) {
      print(err, QStringLiteral("korventa-server audit: %1").arg(error));
      return 2;
    }
  } else if (const QString file = stateDir + QStringLiteral("/korventa.sqlite"); !QFileInfo(file).isFile()) {
    // Never a new, empty database in place of the one that was asked for.
    print(err, QStringLiteral("korventa-server audit: no database at %1").arg(file));
    // The command line was fine but there is nothing to read, hence 1. This check is only for the
    // file in the state directory; a location given with --database skips it.
    return 1;
  }
  std::unique_ptr<Database> db = openServerDatabase(stateDir, location, p.value(passwordFile), &error);
  // The table is prepared only on an open database. The message below tests `db` first, so it
  // shows the opening error or the preparing error, whichever happened.
  const MigrationResult prepared = db ? prepareAuditTable(db->connection()) : MigrationResult{};
  if (!db || !prepared.ok) {
    print(err, QStringLiteral("korventa-server audit: %1").arg(db ? prepared.error : error));
    return 1;
  }
  const bool jsonl = how == QLatin1String("jsonl");
  // Each record is written as it is read, so a long trail need not be held in memory.
  // auditJsonLine() brings its own newline and is written as it is; auditTextLine() has none, so
  // print() adds it.
  const bool read = readAuditRecords(db->connection(), query, [&](const AuditRecord& record) {
    if (jsonl) {
      const QByteArray line = auditJsonLine(record);
      std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
    } else {
      print(out, auditTextLine(record));
    }
  }, &error);
  // Flushed before any error is printed, so that records already read come out ahead of the
  // message. A failed read can leave a partial list, which only the message and the status 1
  // reveal.
  std::fflush(out);
  if (!read) {
    print(err, QStringLiteral("korventa-server audit: cannot read the audit log: %1").arg(error));
    return 1;
  }
  return 0;
}

}  // namespace korventa::server
