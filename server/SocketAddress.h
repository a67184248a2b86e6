#pragma once
// An IP address and port as the socket calls take them.

#include <QHostAddress>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korventa::server {

// Fills `where` and returns its length. The dual-stack "any" address becomes "::".
inline socklen_t socketAddress(const QHostAddress& address, quint16 port, sockaddr_storage* where) {
  *where = {};
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    auto& in = reinterpret_cast<sockaddr_in&>(*where);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(*where);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  const Q_IPV6ADDR bytes = address.protocol() == QAbstractSocket::AnyIPProtocol
                               ? QHostAddress(QHostAddress::AnyIPv6).toIPv6Address()
                               : address.toIPv6Address();
  std::memcpy(&in6.sin6_addr, &bytes, sizeof bytes);
  in6.sin6_scope_id = address.scopeId().toUInt();
  return sizeof in6;
}

}  // namespace korventa::server
