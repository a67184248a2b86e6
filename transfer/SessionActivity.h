#pragma once
// The short list of what moved in the latest remote session ("Datei empfangen: Name, Größe"), shown while
// it runs and afterwards until the next one begins. Kept in memory only: never written or logged.
// Main thread only.

#include <QObject>
#include <QVariantList>

namespace korventa {

class SessionActivity : public QObject {
  Q_OBJECT
  // Each entry {"what": "fileReceived" | "fileSent", "name": string, "size": bytes}, oldest first.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)

 public:
  static constexpr qsizetype maxKept = 50;

  using QObject::QObject;

  QVariantList entries() const { return entries_; }
  void fileReceived(const QString& name, qint64 size) { add(QStringLiteral("fileReceived"), name, size); }
  void fileSent(const QString& name, qint64 size) { add(QStringLiteral("fileSent"), name, size); }
  // A new session begins.
  void clear();

 signals:
  void entriesChanged();

 private:
  void add(const QString& what, const QString& name, qint64 size);

  QVariantList entries_;
};

}  // namespace korventa
