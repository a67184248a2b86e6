#pragma once
// The PROXY protocol header (versions 1 and 2) that a TCP load balancer puts in front of the client's
// bytes to say whom the connection comes from. Only the first bytes of a connection are looked at;
// nothing after the header is read.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <optional>

namespace korventa::server {

struct ProxyHeader {
  enum class Status { incomplete, invalid, complete };
  // Version 1 is one text line of at most 107 bytes; version 2 has a 16-byte fixed part and then at most
  // this many bytes of addresses and extensions (the largest address block, for Unix sockets, is 216).
  static constexpr int kMaxV1Bytes = 107;
  static constexpr int kMaxV2PayloadBytes = 1024;
  static constexpr int kMaxBytes = 16 + kMaxV2PayloadBytes;

  Status status = Status::incomplete;
  int length = 0;                     // bytes of the header (complete only)
  std::optional<QHostAddress> client; // the client's address; empty: the header names none (LOCAL, UNKNOWN,
  quint16 clientPort = 0;             // an unspecified or Unix family), the connection's own is used
  QString error;                      // why it is invalid

  // `bytes` are the first bytes of the connection. Incomplete means: every byte so far belongs to the
  // header and more are needed.
  static ProxyHeader parse(const QByteArray& bytes);
};

}  // namespace korventa::server
