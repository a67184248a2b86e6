/*
 * Keeps a bounded list of finished sessions, newest first, in memory and in one JSON file. The
 * constructor loads the file through a strict reader that rebuilds each entry from checked values.
 * Adding a session converts it to the same fixed form, puts it in front, rewrites the whole file
 * and then signals the change. Both directions share the same limits, so what entryOf() produces
 * has to pass readEntry() or the session is lost at the next load. With an empty path nothing is
 * read or written and the list lives only in memory.
 */
#include "history/SessionHistory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <cmath>
#include <optional>

Q_LOGGING_CATEGORY(lcHistory, "korventa.history")

namespace korventa {
namespace {

constexpr int kFormat = 1;
// JSON numbers are held as doubles here; beyond this value not every whole number has its own
// double.
constexpr double kMaxWhole = 9007199254740992.0;  // 2^53

// Accepts 0 and 3, for example, but gives nothing for -1, 2.5, a string or a missing value.
std::optional<double> whole(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d < 0 || d > kMaxWhole || d != std::floor(d)) return std::nullopt;
  return d;
}

// The length is counted in UTF-16 units; a text that is too long is refused, not cut.
std::optional<QString> text(const QJsonValue& v, int maxLength) {
  if (!v.isString() || v.toString().size() > maxLength) return std::nullopt;
  return v.toString();
}

// Both directions must be present and valid, since a missing one reads as undefined and fails
// whole(). Only the known keys are copied, so extra members in the file are not carried along.
std::optional<QJsonObject> counts(const QJsonValue& v, bool withBytes) {
  if (!v.isObject()) return std::nullopt;
  QJsonObject out;
  for (const char* direction : {"toPerson", "fromPerson"}) {
    const QJsonValue d = v.toObject().value(QLatin1String(direction));
    if (withBytes) {
      const auto count = whole(d.toObject().value(QLatin1String("count")));
      const auto bytes = whole(d.toObject().value(QLatin1String("bytes")));
      if (!count || !bytes) return std::nullopt;
      out.insert(QLatin1String(direction), QJsonObject{{"count", *count}, {"bytes", *bytes}});
    } else {
      const auto count = whole(d);
      if (!count) return std::nullopt;
      out.insert(QLatin1String(direction), *count);
    }
  }
  return out;
}

// One entry as the file may hold it, in the fixed form; nothing when any part is out of bounds.
std::optional<QJsonObject> readEntry(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject e = value.toObject();
  const auto supporter = text(e.value("supporter"), SessionHistory::maxNameLength);
  const auto organisation = text(e.value("organisation"), SessionHistory::maxNameLength);
  const auto started = whole(e.value("startedAtMs"));
  const auto duration = whole(e.value("durationMs"));
  const auto omitted = whole(e.value("filesOmitted"));
  const auto clipboard = counts(e.value("clipboard"), true);
  const auto chat = counts(e.value("chat"), false);
  const QJsonValue files = e.value("files");
  if (!supporter || !organisation || !e.value("verified").isBool() || !started || !duration || !omitted ||
      !clipboard || !chat || !files.isArray() || files.toArray().size() > SessionHistory::maxFilesPerEntry) {
    return std::nullopt;
  }
  QJsonArray keptFiles;
  for (const QJsonValue& f : files.toArray()) {
    const QString direction = f.toObject().value("direction").toString();
    const auto name = text(f.toObject().value("name"), SessionTally::maxNameBytes);
    const auto size = whole(f.toObject().value("size"));
    // One bad file record rejects the whole entry, not just that record.
    if ((direction != "toPerson" && direction != "fromPerson") || !name || !size) return std::nullopt;
    keptFiles.append(QJsonObject{{"direction", direction}, {"name", *name}, {"size", *size}});
  }
  return QJsonObject{{"supporter", *supporter},  {"organisation", *organisation}, {"verified", e.value("verified")},
                     {"startedAtMs", *started},  {"durationMs", *duration},       {"files", keptFiles},
                     {"filesOmitted", *omitted}, {"clipboard", *clipboard},       {"chat", *chat}};
}

QJsonObject entryOf(const SessionHistory::Session& s) {
  const QJsonObject moved = s.moved.toJson();
  QJsonArray files;
  for (const QJsonValue& f : moved.value("files").toArray()) {
    if (files.size() == SessionHistory::maxFilesPerEntry) break;
    files.append(QJsonObject{{"direction", f["direction"]}, {"name", f["name"]}, {"size", f["size"]}});
  }
  // Files cut off by the limit are added to those the tally had already left out: 3 over the limit
  // with 2 omitted before gives 5.
  const double omitted = moved.value("filesOmitted").toDouble() + (moved.value("files").toArray().size() - files.size());
  // Names are cut and negative times raised to 0 because readEntry() would otherwise refuse the
  // entry.
  return QJsonObject{{"supporter", s.supporter.left(SessionHistory::maxNameLength)},
                     {"organisation", s.organisation.left(SessionHistory::maxNameLength)},
                     {"verified", s.verified},
                     {"startedAtMs", static_cast<double>(qMax<qint64>(s.startedAtMs, 0))},
                     {"durationMs", static_cast<double>(qMax<qint64>(s.durationMs, 0))},
                     {"files", files},
                     {"filesOmitted", omitted},
                     {"clipboard", moved.value("clipboard")},
                     {"chat", moved.value("chat")}};
}

}  // namespace

SessionHistory::SessionHistory(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) { read(); }

QString SessionHistory::defaultPath() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/history.json");
}

void SessionHistory::read() {
  if (path_.isEmpty()) return;
  QFile file(path_);
  if (!file.exists()) return;
  // A file that exists but cannot be opened counts as damaged too.
  bool damaged = !file.open(QIODevice::ReadOnly) || file.size() > maxFileBytes;
  QJsonArray sessions;
  if (!damaged) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(maxFileBytes + 1), &error);
    // A missing or non-numeric format reads as 0 and so does not match.
    damaged = error.error != QJsonParseError::NoError || !doc.isObject() ||
              doc.object().value("format").toInt() != kFormat || !doc.object().value("sessions").isArray();
    sessions = doc.object().value("sessions").toArray();
  }
  file.close();
  if (damaged) {
    load_ = Load::damaged;
    qCWarning(lcHistory) << "the session history could not be read; it is kept aside as" << path_ + ".damaged";
    // QFile::rename does not overwrite, so an earlier damaged copy has to go first. Moving the
    // file aside keeps the next write() from replacing it.
    QFile::remove(path_ + ".damaged");
    QFile::rename(path_, path_ + ".damaged");
    return;
  }
  load_ = Load::read;
  for (const QJsonValue& v : sessions) {
    // Entries are stored newest first, so stopping here drops the oldest. Refused entries are
    // skipped and do not count towards the limit.
    if (entries_.size() == maxEntries) break;
    if (const auto entry = readEntry(v)) entries_.append(*entry);
  }
}

void SessionHistory::write() const {
  if (path_.isEmpty()) return;
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QJsonArray sessions;
  for (const QJsonObject& e : entries_) sessions.append(e);
  // QSaveFile writes to a temporary file and replaces the old history only in commit(), so a
  // failed write leaves the previous file in place.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) {
    qCWarning(lcHistory) << "cannot write the session history:" << file.errorString();
    return;
  }
  // Set before any content is written, so that only the owner can read the history.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QJsonDocument(QJsonObject{{"format", kFormat}, {"sessions", sessions}}).toJson(QJsonDocument::Compact));
  if (!file.commit()) qCWarning(lcHistory) << "cannot write the session history:" << file.errorString();
}

// If writing fails the session still stays in the list, and the next call tries to write the full
// list again.
void SessionHistory::add(const Session& session) {
  entries_.prepend(entryOf(session));
  while (entries_.size() > maxEntries) entries_.removeLast();
  write();
  emit entriesChanged();
}

QVariantList SessionHistory::entries() const {
  QVariantList out;
  for (const QJsonObject& e : entries_) out.append(e.toVariantMap());
  return out;
}

}  // namespace korventa
