#pragma once
// Files the person sends to the supporter (messages in FileMessage.h, this side sending): only files the
// person picked in the file dialog, one after the other. Each is offered, and once the console accepts it,
// read from disk a chunk at a time, hashed on the way and sent; the sender waits while more than
// maxUnacknowledgedBytes are not yet confirmed by the console and while the channel itself holds more than
// a little, and paces the chunks to the share of the link the video leaves (SendPacer). The supporter can
// ask for a file (with a reason); that only shows the request. Main thread only.

#include "transfer/FileMessage.h"
#include "transfer/SendPacer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace korventa {

class FileSending : public QObject {
  Q_OBJECT
  Q_PROPERTY(State state READ state NOTIFY changed)
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  Q_PROPERTY(qint64 fileSize READ fileSize NOTIFY changed)
  // What the console has confirmed.
  Q_PROPERTY(qint64 confirmed READ confirmed NOTIFY progressChanged)
  // Files picked and still waiting for their turn.
  Q_PROPERTY(int waiting READ waiting NOTIFY changed)
  Q_PROPERTY(Failure failure READ failure NOTIFY changed)
  // The supporter asked for a file; the reason they gave (may be empty).
  Q_PROPERTY(bool requested READ requested NOTIFY requestChanged)
  Q_PROPERTY(QString requestReason READ requestReason NOTIFY requestChanged)
  // Where the file dialog opens: the person's home folder.
  Q_PROPERTY(QUrl startFolder READ startFolder CONSTANT)
  // The supporter's console opened the files channel: it takes files. An older console never does, and
  // then the window offers no "Datei senden…".
  Q_PROPERTY(bool channelOpen READ channelOpen NOTIFY channelOpenChanged)

 public:
  enum class State { idle, offered, sending, sent, ended };
  Q_ENUM(State)
  enum class Failure { none, refusedBySupporter, cancelledByPerson, cancelledBySupporter, unreadable, failedAtSupporter,
                       notAllowed };
  Q_ENUM(Failure)

  struct Channel {
    std::function<void(const QJsonObject&)> sendJson;
    std::function<void(const QByteArray&)> sendBinary;
    std::function<quint64()> bufferedAmount;
    // The rate the link leaves for files now (0: no limit known).
    std::function<qint64()> budgetBps;
  };

  explicit FileSending(QObject* parent = nullptr);
  ~FileSending() override;

  State state() const { return state_; }
  QString fileName() const { return fileName_; }
  qint64 fileSize() const { return size_; }
  qint64 confirmed() const { return confirmed_; }
  int waiting() const { return int(queue_.size()); }
  Failure failure() const { return failure_; }
  bool requested() const { return requested_; }
  QString requestReason() const { return requestReason_; }
  QUrl startFolder() const;
  bool channelOpen() const { return channelOpen_; }

  void begin(Channel channel, std::function<bool()> allowed);
  // The files channel is open: picked files go out from now on (before, they wait).
  void channelOpened();
  void handle(const transfer::FileMessage& message);
  void filesNoLongerAllowed();
  void end();

  // The files the person picked (local files only; anything else is left out).
  Q_INVOKABLE void sendFiles(const QList<QUrl>& files);
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void dismiss();
  Q_INVOKABLE void dismissRequest();

 signals:
  void changed();
  void progressChanged();
  void requestChanged();
  void channelOpenChanged();
  // The supporter has the whole file (the session's activity list and its report).
  void fileSent(const QString& name, qint64 size, const QByteArray& sha256);

 private:
  void startNext();
  void pump();
  void finishWith(State state, Failure failure);
  void setRequest(bool requested, const QString& reason);
  void setChannelOpen(bool open);

  Channel channel_;
  bool channelOpen_ = false;
  std::function<bool()> allowed_;
  QList<QString> queue_;
  State state_ = State::idle;
  Failure failure_ = Failure::none;
  quint32 nextId_ = transfer::firstPersonTransferId;
  quint32 id_ = 0;
  QString fileName_;
  qint64 size_ = 0;
  qint64 sent_ = 0;
  qint64 confirmed_ = 0;
  std::unique_ptr<QFile> file_;
  QCryptographicHash hash_{QCryptographicHash::Sha256};
  QTimer pumpTimer_;
  transfer::SendPacer pacer_;
  bool requested_ = false;
  QString requestReason_;
};

}  // namespace korventa
