#include "server/BoundedListener.h"

#include "server/SocketAddress.h"

#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korventa::server {

BoundedListener::~BoundedListener() { close(); }

bool BoundedListener::listen(const QHostAddress& address, quint16 port, int backlog, bool sharePort) {
  close();
  const int fd = sharePort ? openShared(address, port, backlog) : openWithQt(address, port, backlog);
  if (fd < 0) return false;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  fd_ = fd;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  paused_ = false;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { acceptSome(); });
  return true;
}

int BoundedListener::openWithQt(const QHostAddress& address, quint16 port, int backlog) {
  // QTcpServer binds and listens (dual-stack "any" addresses, SO_REUSEADDR); the socket itself is taken
  // over here, so that accepting is in this class's hands.
  QTcpServer server;
  server.setListenBacklogSize(backlog);
  if (!server.listen(address, port)) {
    error_ = server.errorString();
    return -1;
  }
  const int fd = ::fcntl(static_cast<int>(server.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) error_ = QString::fromLocal8Bit(std::strerror(errno));
  server.close();
  return fd;
}

// The same socket as QTcpServer's, made here because SO_REUSEPORT has to be set before the bind.
int BoundedListener::openShared(const QHostAddress& address, quint16 port, int backlog) {
  const bool dualStack = address.protocol() == QAbstractSocket::AnyIPProtocol;
  sockaddr_storage where;
  const socklen_t length = socketAddress(address, port, &where);
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  const int v6Only = dualStack ? 0 : 1;
  const bool ready =
      fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) == 0 &&
      (where.ss_family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) == 0) &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0 && ::listen(fd, backlog) == 0;
  if (ready) return fd;
  error_ = QString::fromLocal8Bit(std::strerror(errno));
  if (fd >= 0) ::close(fd);
  return -1;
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
