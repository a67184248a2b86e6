#pragma once
// The listening socket of the TLS port, accepting only as many connections as its owner has room for.
// What it cannot take yet stays in the kernel's listen backlog, where waiting costs nothing; a full
// backlog makes the kernel drop new SYNs, and clients send them again a moment later. QTcpServer would
// take everything the backlog holds in one go, however much work that is for the one thread.

#include <QHostAddress>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace korventa::server {

class BoundedListener {
 public:
  BoundedListener() = default;
  ~BoundedListener();
  BoundedListener(const BoundedListener&) = delete;
  BoundedListener& operator=(const BoundedListener&) = delete;

  // With `sharePort`, SO_REUSEPORT is set before the bind: other processes of the same user that listen
  // on the same address and port the same way share it, and the kernel spreads new connections over them.
  bool listen(const QHostAddress& address, quint16 port, int backlog, bool sharePort = false);
  void close();
  bool isListening() const { return fd_ >= 0; }
  quint16 port() const { return port_; }
  QString errorString() const { return error_; }

  // Accepts while room() is above 0; when it is not, waits until takeMore() is called.
  void takeMore();
  // Stops accepting until resume() (after a failed accept).
  void pause();
  void resume();

  std::function<int()> room;
  std::function<void(int descriptor)> onAccepted;
  // An accept failed (errno); accepting is paused.
  std::function<void(int error)> onAcceptFailed;

 private:
  int openShared(const QHostAddress& address, quint16 port, int backlog);
  int openWithQt(const QHostAddress& address, quint16 port, int backlog);
  void acceptSome();
  void watch(bool on);

  int fd_ = -1;
  quint16 port_ = 0;
  QString error_;
  bool paused_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace korventa::server
