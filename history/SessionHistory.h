#pragma once
// The person's own short history of remote sessions on this computer: who asked (and whether the
// server had checked who they are), when, how long, and what moved (file names and sizes, how many
// clipboard texts and chat messages — never their content). The newest maxEntries are kept in a JSON
// file in the person's data folder, written whole and atomically after each session (mode 0600).
// A file that is damaged, of another shape or over maxFileBytes is moved aside to "<name>.damaged" and
// the history starts empty; an entry in it that is out of bounds is left out. Main thread only.

#include "history/SessionTally.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace korventa {

class SessionHistory : public QObject {
  Q_OBJECT
  // Newest first. Each: {supporter, organisation, verified, startedAtMs, durationMs, files: [{direction:
  // "toPerson" | "fromPerson", name, size}], filesOmitted, clipboard: {toPerson, fromPerson: {count,
  // bytes}}, chat: {toPerson, fromPerson}}.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)

 public:
  static constexpr int maxEntries = 30;
  static constexpr int maxFilesPerEntry = 20;  // further files only counted
  static constexpr int maxNameLength = 256;    // the supporter's and organisation's names
  static constexpr qint64 maxFileBytes = 512 * 1024;

  struct Session {
    QString supporter;
    QString organisation;
    bool verified = false;
    qint64 startedAtMs = 0;
    qint64 durationMs = 0;
    SessionTally moved;
  };
  enum class Load { fresh, read, damaged };

  // `path` empty: kept in memory only.
  explicit SessionHistory(QString path, QObject* parent = nullptr);
  // history.json in the person's data folder (QStandardPaths::AppDataLocation).
  static QString defaultPath();

  void add(const Session& session);
  QVariantList entries() const;
  int size() const { return static_cast<int>(entries_.size()); }
  // How the file was found at the start.
  Load load() const { return load_; }

 signals:
  void entriesChanged();

 private:
  void read();
  void write() const;

  QString path_;
  QList<QJsonObject> entries_;  // newest first
  Load load_ = Load::fresh;
};

}  // namespace korventa
