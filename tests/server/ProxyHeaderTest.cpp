// The PROXY protocol header parser: versions 1 and 2, headers cut short, wrong signatures, unknown
// families and headers too large, each with what it says about the client and how long it is.
#include "server/ProxyHeader.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace korventa::server;
using Status = ProxyHeader::Status;

namespace {

const QByteArray kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

QByteArray v2(uchar versionCommand, uchar familyTransport, const QByteArray& payload, int declared = -1) {
  QByteArray out = kSignature;
  out += static_cast<char>(versionCommand);
  out += static_cast<char>(familyTransport);
  uchar length[2];
  qToBigEndian<quint16>(static_cast<quint16>(declared < 0 ? payload.size() : declared), length);
  out += QByteArray(reinterpret_cast<const char*>(length), 2);
  return out + payload;
}

QByteArray ipv4Block() {  // 203.0.113.7:51000 -> 10.0.0.1:8443
  return QByteArray::fromHex("cb007107" "0a000001" "c738" "20fb");
}

QByteArray ipv6Block() {  // [2001:db8::7]:443 -> [2001:db8::1]:8443
  return QByteArray::fromHex("20010db8000000000000000000000007" "20010db8000000000000000000000001" "01bb" "20fb");
}

TEST(ProxyHeaderTest, VersionOneAndTwoHeaders) {
  const QByteArray tls = QByteArray::fromHex("160301");  // what follows the header: a TLS ClientHello
  const struct {
    const char* name;
    QByteArray bytes;
    Status status;
    int length;
    const char* client;  // nullptr: no client address
    quint16 port;
  } cases[] = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 10.0.0.1 51000 8443\r\n" + tls, Status::complete, 44, "203.0.113.7", 51000},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 8443\r\n", Status::complete, 45, "2001:db8::7", 443},
      {"v1 UNKNOWN", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n" + tls, Status::complete, 35, nullptr, 0},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", Status::complete, 15, nullptr, 0},
      {"v1 port 0", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", Status::complete, 36, "1.2.3.4", 0},
      {"v1 cut in the prefix", "PROX", Status::incomplete, 0, nullptr, 0},
      {"v1 cut in the line", "PROXY TCP4 203.0.113.7 10.0", Status::incomplete, 0, nullptr, 0},
      {"v1 cut before LF", "PROXY TCP4 203.0.113.7 10.0.0.1 51000 8443\r", Status::incomplete, 0, nullptr, 0},
      {"v1 longer than 107", "PROXY TCP6 " + QByteArray(100, 'f') + "\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 no end in 107 bytes", "PROXY TCP6 " + QByteArray(200, 'f'), Status::invalid, 0, nullptr, 0},
      {"v1 IPv6 as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 IPv4 as TCP6", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 port with leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 0443 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 host name", "PROXY TCP4 client.example 5.6.7.8 1 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", Status::invalid, 0, nullptr, 0},
      {"v2 PROXY IPv4", v2(0x21, 0x11, ipv4Block()) + tls, Status::complete, 28, "203.0.113.7", 51000},
      {"v2 PROXY IPv6", v2(0x21, 0x21, ipv6Block()), Status::complete, 52, "2001:db8::7", 443},
      {"v2 with extensions after the addresses", v2(0x21, 0x11, ipv4Block() + QByteArray::fromHex("0400020000")),
       Status::complete, 33, "203.0.113.7", 51000},
      {"v2 LOCAL (a health check)", v2(0x20, 0x00, {}) + tls, Status::complete, 16, nullptr, 0},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, ipv4Block()), Status::complete, 28, nullptr, 0},
      {"v2 PROXY unspecified family", v2(0x21, 0x00, {}), Status::complete, 16, nullptr, 0},
      {"v2 PROXY Unix sockets", v2(0x21, 0x31, QByteArray(216, 'u')), Status::complete, 232, nullptr, 0},
      {"v2 cut in the signature", kSignature.left(7), Status::incomplete, 0, nullptr, 0},
      {"v2 cut in the fixed part", v2(0x21, 0x11, {}).left(14), Status::incomplete, 0, nullptr, 0},
      {"v2 cut in the addresses", v2(0x21, 0x11, ipv4Block()).left(20), Status::incomplete, 0, nullptr, 0},
      {"v2 wrong signature", "\r\n\r\n\0\r\nQUIX\n" + v2(0x21, 0x11, ipv4Block()).mid(12), Status::invalid, 0, nullptr, 0},
      {"v2 version 1 in the version field", v2(0x11, 0x11, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 version 3", v2(0x31, 0x11, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 unknown command", v2(0x22, 0x11, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 unknown family", v2(0x21, 0x41, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 unknown transport", v2(0x21, 0x13, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 UDP", v2(0x21, 0x12, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 IPv4 block too short", v2(0x21, 0x11, ipv4Block().left(11)), Status::invalid, 0, nullptr, 0},
      {"v2 IPv6 block too short", v2(0x21, 0x21, ipv4Block()), Status::invalid, 0, nullptr, 0},
      {"v2 oversized", v2(0x21, 0x11, ipv4Block(), 1025), Status::invalid, 0, nullptr, 0},
      {"v2 oversized, known before the payload", v2(0x21, 0x11, {}, 65535), Status::invalid, 0, nullptr, 0},
      {"v2 largest allowed", v2(0x21, 0x11, ipv4Block() + QByteArray(1012, 0)), Status::complete, 1040, "203.0.113.7", 51000},
      {"no header: TLS straight away", tls + "rest", Status::invalid, 0, nullptr, 0},
      {"no header: HTTP", "GET / HTTP/1.1\r\n\r\n", Status::invalid, 0, nullptr, 0},
      {"nothing yet", {}, Status::incomplete, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyHeader h = ProxyHeader::parse(c.bytes);
    ASSERT_EQ(h.status, c.status) << h.error.toStdString();
    EXPECT_EQ(h.error.isEmpty(), c.status != Status::invalid);
    if (c.status != Status::complete) continue;
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.client.has_value(), c.client != nullptr);
    if (c.client) {
      EXPECT_EQ(*h.client, QHostAddress(QString::fromLatin1(c.client)));
      EXPECT_EQ(h.clientPort, c.port);
    }
  }
}

TEST(ProxyHeaderTest, EveryPrefixOfAHeaderIsIncompleteAndNeverInvalid) {
  for (const QByteArray& header : {QByteArray("PROXY TCP6 2001:db8::7 2001:db8::1 443 8443\r\n"),
                                   v2(0x21, 0x21, ipv6Block() + QByteArray::fromHex("0400020000"))}) {
    for (qsizetype n = 0; n < header.size(); ++n) {
      EXPECT_EQ(ProxyHeader::parse(header.left(n)).status, Status::incomplete) << n;
    }
    EXPECT_EQ(ProxyHeader::parse(header).length, header.size());
  }
}

}  // namespace
