/*
 * Recognises a header from the first bytes of a connection without keeping any state, so a caller
 * can pass a longer buffer each time until the answer changes from incomplete. parse() picks the
 * version by its opening bytes, and parseV1() or parseV2() checks the rest. Limits are tested
 * before more bytes are asked for, so a header that is too long is refused instead of awaited.
 */
#include "server/ProxyHeader.h"

#include <QList>
#include <QtEndian>

#include <cstring>

namespace korventa::server {
namespace {

constexpr char kV1Prefix[] = "PROXY ";
constexpr int kV1PrefixSize = 6;
// Holds a zero byte after the fourth character, so its size is given apart and it is compared with
// memcmp, not as a C string.
constexpr char kV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr int kV2SignatureSize = 12;
constexpr int kV2FixedSize = 16;

ProxyHeader invalid(const QString& why) {
  ProxyHeader h;
  h.status = ProxyHeader::Status::invalid;
  h.error = why;
  return h;
}

ProxyHeader complete(int length, std::optional<QHostAddress> client = std::nullopt, quint16 port = 0) {
  ProxyHeader h;
  h.status = ProxyHeader::Status::complete;
  h.length = length;
  h.client = std::move(client);
  h.clientPort = port;
  return h;
}

// Whether `bytes` could still become `prefix` (it is a prefix of it, or starts with it).
bool startsLike(const QByteArray& bytes, const char* prefix, int prefixSize) {
  // Compares just the length both have: "PRO" passes against "PROXY " and parse() then waits for
  // more.
  const int n = std::min(static_cast<int>(bytes.size()), prefixSize);
  return std::memcmp(bytes.constData(), prefix, static_cast<size_t>(n)) == 0;
}

std::optional<quint16> parsePort(const QByteArray& text) {
  // Five digits at most keep toUInt() from overflowing; "0" passes, "080" does not.
  if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text.startsWith('0'))) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const uint value = text.toUInt();
  if (value > 65535) return std::nullopt;
  return static_cast<quint16>(value);
}

ProxyHeader parseV1(const QByteArray& bytes) {
  const qsizetype end = bytes.indexOf("\r\n");
  // With 107 bytes and no line end inside them the header can no longer fit; with fewer it may
  // still arrive.
  if (end < 0 || end + 2 > ProxyHeader::kMaxV1Bytes) {
    if (bytes.size() >= ProxyHeader::kMaxV1Bytes) return invalid(QStringLiteral("version 1 header longer than 107 bytes"));
    return {};
  }
  const int length = static_cast<int>(end + 2);
  const QList<QByteArray> fields = bytes.left(end).split(' ');
  // Whatever follows UNKNOWN on the line is skipped but still counts in the length.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return complete(length);
  if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
    return invalid(QStringLiteral("version 1 header is not PROXY TCP4|TCP6 SOURCE DESTINATION SPORT DPORT"));
  }
  const auto family = fields[1] == "TCP4" ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
  const QHostAddress source(QString::fromLatin1(fields[2]));
  const QHostAddress destination(QString::fromLatin1(fields[3]));
  // A text that is no address has an unknown protocol, so this test refuses it as well.
  if (source.protocol() != family || destination.protocol() != family) {
    return invalid(QStringLiteral("version 1 header has addresses that are not %1").arg(QLatin1String(fields[1])));
  }
  const auto sourcePort = parsePort(fields[4]);
  if (!sourcePort || !parsePort(fields[5])) return invalid(QStringLiteral("version 1 header has a bad port"));
  return complete(length, source, *sourcePort);
}

ProxyHeader parseV2(const QByteArray& bytes) {
  if (bytes.size() < kV2FixedSize) return {};
  const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
  // The high half of byte 12 is the version and the low half the command: 0x21 is version 2,
  // command 1.
  if ((b[12] >> 4) != 2) return invalid(QStringLiteral("version 2 signature with version %1").arg(b[12] >> 4));
  const int command = b[12] & 0x0f;
  if (command > 1) return invalid(QStringLiteral("version 2 header with unknown command %1").arg(command));
  const int family = b[13] >> 4;
  const int transport = b[13] & 0x0f;
  const int payload = qFromBigEndian<quint16>(b + 14);
  if (payload > ProxyHeader::kMaxV2PayloadBytes) {
    return invalid(QStringLiteral("version 2 header of %1 bytes, more than %2").arg(payload).arg(ProxyHeader::kMaxV2PayloadBytes));
  }
  if (family > 3) return invalid(QStringLiteral("version 2 header with unknown address family %1").arg(family));
  if (transport > 2) return invalid(QStringLiteral("version 2 header with unknown transport %1").arg(transport));
  const int length = kV2FixedSize + payload;
  if (bytes.size() < length) return {};
  // LOCAL: the balancer's own connection (a health check); an unspecified or Unix family names no client.
  if (command == 0 || family == 0 || family == 3) return complete(length);
  if (transport != 1) return invalid(QStringLiteral("version 2 header for a connection that is not TCP"));
  const uchar* address = b + kV2FixedSize;
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12, with the source port at offset 8; a
    // larger payload carries extensions, which are skipped through the length.
    if (payload < 12) return invalid(QStringLiteral("version 2 header too short for IPv4 addresses"));
    return complete(length, QHostAddress(qFromBigEndian<quint32>(address)), qFromBigEndian<quint16>(address + 8));
  }
  if (payload < 36) return invalid(QStringLiteral("version 2 header too short for IPv6 addresses"));
  // Two 16-byte addresses put the source port at offset 32.
  return complete(length, QHostAddress(address), qFromBigEndian<quint16>(address + 32));
}

}  // namespace

ProxyHeader ProxyHeader::parse(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  if (startsLike(bytes, kV1Prefix, kV1PrefixSize)) return bytes.size() < kV1PrefixSize ? ProxyHeader{} : parseV1(bytes);
  if (startsLike(bytes, kV2Signature, kV2SignatureSize)) {
    return bytes.size() < kV2SignatureSize ? ProxyHeader{} : parseV2(bytes);
  }
  return invalid(QStringLiteral("no PROXY protocol header"));
}

}  // namespace korventa::server
