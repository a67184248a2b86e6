#pragma once
// Plain TCP connections to the server's port that never send a byte, opened without Qt so that they
// stay out of the event loop the server runs on.

#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace korventa::test {

class SilentConnections {
 public:
  ~SilentConnections() { closeAll(); }

  // All from 127.0.0.1, or with `ownAddresses` each from its own address (127.0.1.1, 127.0.1.2, …),
  // so that no per-address limit closes them.
  bool open(quint16 port, int count, bool ownAddresses = false) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (ownAddresses) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 0x100 + 1 + static_cast<uint32_t>(i));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return false;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return false;
    }
    return true;
  }
  // How many of them the server has closed (end of stream, reset or error on the client's side).
  int closedByServer() {
    int closed = 0;
    for (const int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) ++closed;
      }
    }
    return closed;
  }
  void closeAll() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace korventa::test
