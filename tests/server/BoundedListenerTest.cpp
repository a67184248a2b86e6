// The TLS port's listening socket shared by several listeners (nodes of one cluster on one machine).
#include "server/BoundedListener.h"
#include "server/SocketAddress.h"

#include "tests/support/EventLoop.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

using korventa::server::BoundedListener;

namespace {

// A plain TCP connection to `address`:`port`; the descriptor, or -1.
int connectTo(const QHostAddress& address, quint16 port) {
  sockaddr_storage where;
  const socklen_t length = korventa::server::socketAddress(address, port, &where);
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

struct CountingListener {
  BoundedListener listener;
  int accepted = 0;
  CountingListener() {
    listener.onAccepted = [this](int descriptor) {
      ++accepted;
      ::close(descriptor);
    };
  }
};

TEST(BoundedListenerTest, ListenersSharingAPortEachTakeSomeOfItsConnections) {
  for (const char* text : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(text);
    const QHostAddress address(QString::fromLatin1(text));
    CountingListener first;
    CountingListener second;
    ASSERT_TRUE(first.listener.listen(address, 0, 128, true)) << first.listener.errorString().toStdString();
    const quint16 port = first.listener.port();
    ASSERT_TRUE(second.listener.listen(address, port, 128, true)) << second.listener.errorString().toStdString();
    EXPECT_EQ(second.listener.port(), port);

    // A listener that does not share cannot take the port from them.
    BoundedListener loner;
    EXPECT_FALSE(loner.listen(address, port, 128, false));
    EXPECT_FALSE(loner.errorString().isEmpty());

    // The kernel picks a listener by each connection's addresses and ports: with 64 of them, one
    // listener taking none would happen about once in 2^63 runs.
    constexpr int kConnections = 64;
    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = connectTo(address, port);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
    EXPECT_TRUE(korventa::test::waitUntil([&] { return first.accepted + second.accepted == kConnections; }));
    EXPECT_GT(first.accepted, 0);
    EXPECT_GT(second.accepted, 0);
    for (const int fd : clients) ::close(fd);
  }
}

TEST(BoundedListenerTest, APortTakenWithoutSharingIsNotShared) {
  const QHostAddress address(QHostAddress::LocalHost);
  BoundedListener alone;
  ASSERT_TRUE(alone.listen(address, 0, 128, false));
  BoundedListener sharing;
  EXPECT_FALSE(sharing.listen(address, alone.port(), 128, true));
  EXPECT_FALSE(sharing.isListening());
}

}  // namespace
