#pragma once
// Files the supporter sends to the person (messages in FileMessage.h), one at a time: each offer is a
// question in the window ("Datei empfangen?" with the name it will be saved under, its size and the
// supporter's name); no answer within answerTime is a refusal. An accepted file is streamed into the
// download folder (IncomingFile) with progress, can be cancelled from either side, and is offered to be
// shown in its folder once saved. Refused without asking: files not allowed by the person, a file over
// the size limit, a file the folder has no room for, an offer while another one runs. Main thread only.

#include "transfer/FileMessage.h"
#include "transfer/IncomingFile.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace korventa {

class FileReceiving : public QObject {
  Q_OBJECT
  Q_PROPERTY(State state READ state NOTIFY changed)
  // The name the file is saved under (while asking: the one it will most likely get).
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  Q_PROPERTY(qint64 fileSize READ fileSize NOTIFY changed)
  Q_PROPERTY(qint64 received READ received NOTIFY progressChanged)
  Q_PROPERTY(QString supporter READ supporter NOTIFY changed)
  // Why the last transfer did not end with a saved file.
  Q_PROPERTY(Failure failure READ failure NOTIFY changed)
  // The folder of the saved file, for "Ordner öffnen".
  Q_PROPERTY(QUrl folderUrl READ folderUrl NOTIFY changed)

 public:
  enum class State { idle, asking, receiving, saved, ended };
  Q_ENUM(State)
  enum class Failure { none, refusedByPerson, noAnswer, cancelledByPerson, cancelledBySupporter, hashMismatch,
                       diskFull, writeError, badData, notAllowed };
  Q_ENUM(Failure)

  static constexpr std::chrono::milliseconds answerTime{60000};
  static constexpr qint64 defaultMaxFileMiB = 4096;

  struct Settings {
    std::function<QString()> downloadFolder;
    qint64 maxFileBytes = defaultMaxFileMiB * 1024 * 1024;
    std::chrono::milliseconds answerTime = FileReceiving::answerTime;
    // Bytes the folder's file system has free (tests give a smaller disk).
    std::function<qint64(const QString& folder)> freeBytes;
  };
  using Send = std::function<void(const QJsonObject& message)>;

  explicit FileReceiving(Settings settings, QObject* parent = nullptr);
  ~FileReceiving() override;

  State state() const { return state_; }
  QString fileName() const { return fileName_; }
  qint64 fileSize() const { return offer_.size; }
  qint64 received() const { return incoming_ ? incoming_->received() : received_; }
  QString supporter() const { return supporter_; }
  Failure failure() const { return failure_; }
  QUrl folderUrl() const { return folderUrl_; }

  // A remote session begins: `send` reaches the supporter's files channel, `allowed` tells whether the
  // person allows files now, `supporter` is who is asking.
  void begin(Send send, std::function<bool()> allowed, const QString& supporter);
  // One message of the files channel (as its bytes, or decoded) that belongs to the supporter's files.
  void handle(const QByteArray& bytes);
  void handle(const transfer::FileMessage& message);
  // The person took files away: a transfer in progress ends, cancelled.
  void filesNoLongerAllowed();
  // The session ended: what runs is cancelled and its partial file deleted; nothing is sent any more.
  void end();

  Q_INVOKABLE void accept();
  Q_INVOKABLE void refuse();
  Q_INVOKABLE void cancel();
  // The person has seen the outcome; the area goes away.
  Q_INVOKABLE void dismiss();

  // When "Annehmen" was pressed and when the first bytes were on disk (for the benchmark).
  std::chrono::steady_clock::time_point acceptedAt() const { return acceptedAt_; }
  std::chrono::steady_clock::time_point firstByteAt() const { return firstByteAt_; }

 signals:
  void changed();
  void progressChanged();
  // A file was saved under `name`, its SHA-256 checked (the session's activity list and its report).
  void fileSaved(const QString& name, qint64 size, const QByteArray& sha256);

 private:
  void takeOffer(const transfer::FileOffer& offer);
  void takeChunk(const transfer::FileChunk& chunk);
  void takeEnd(const transfer::FileEnd& end);
  void fail(transfer::IncomingFile::Problem problem);
  void finishWith(State state, Failure failure);
  void refuseQuietly(quint32 id, const QString& reason, std::optional<qint64> limit = std::nullopt);
  void send(const QJsonObject& message);
  bool running() const { return state_ == State::asking || state_ == State::receiving; }
  void confirmReceived();

  Settings settings_;
  Send send_;
  std::function<bool()> allowed_;
  QString supporter_;
  State state_ = State::idle;
  Failure failure_ = Failure::none;
  transfer::FileOffer offer_;
  QString fileName_;
  QString folder_;
  QUrl folderUrl_;
  std::unique_ptr<transfer::IncomingFile> incoming_;
  qint64 received_ = 0;
  qint64 acknowledged_ = 0;
  QTimer answerTimer_;
  // Confirms bytes on disk that no "fileProgress" has confirmed yet, progressIntervalMs after the first of them.
  QTimer progressTimer_;
  std::chrono::steady_clock::time_point acceptedAt_;
  std::chrono::steady_clock::time_point firstByteAt_;
};

}  // namespace korventa
