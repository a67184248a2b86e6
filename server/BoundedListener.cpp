#include "server/BoundedListener.h"

#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korventa::server {

BoundedListener::~BoundedListener() { close(); }

bool BoundedListener::listen(const QHostAddress& address, quint16 port, int backlog) {
  close();
  // QTcpServer binds and listens (dual-stack "any" addresses, SO_REUSEADDR); the socket itself is taken
  // over here, so that accepting is in this class's hands.
  QTcpServer server;
  server.setListenBacklogSize(backlog);
  if (!server.listen(address, port)) {
    error_ = server.errorString();
    return false;
  }
  fd_ = ::fcntl(static_cast<int>(server.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  port_ = server.serverPort();
  server.close();
  if (fd_ < 0) {
    error_ = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  paused_ = false;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { acceptSome(); });
  return true;
}

void BoundedListener::close() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void BoundedListener::watch(bool on) {
  if (notifier_ && notifier_->isEnabled() != on) notifier_->setEnabled(on);
}

void BoundedListener::takeMore() {
  if (fd_ >= 0 && !paused_) watch(true);
}

void BoundedListener::pause() {
  paused_ = true;
  watch(false);
}

void BoundedListener::resume() {
  paused_ = false;
  takeMore();
}

void BoundedListener::acceptSome() {
  while (fd_ >= 0 && !paused_) {
    if (room && room() <= 0) {
      watch(false);  // the backlog keeps the rest until there is room
      return;
    }
    const int descriptor = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0) {
      if (onAccepted) onAccepted(descriptor);
      else ::close(descriptor);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    // A connection reset before it was taken, or a signal: the next one may be fine.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    pause();
    if (onAcceptFailed) onAcceptFailed(error);
    return;
  }
}

}  // namespace korventa::server
