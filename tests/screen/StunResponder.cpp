/*
 * Answers STUN Binding requests over UDP on loopback, reporting a configured IPv4 address together
 * with the sender's real port. Listening binds the socket, learns its port and only then starts
 * the thread that receives, filters and replies until the destructor stops it. The server list
 * handed to an ICE agent is built from that port, so it is useful only after listening has
 * succeeded. The stop flag and the request counter are atomic because the serving thread shares
 * them with the owner.
 */
#include "tests/screen/StunResponder.h"

#include <QHostAddress>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

namespace korventa::test {

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// STUN fields are big-endian; assembling them byte by byte works on any host and at any alignment.
// The caller must make sure the bytes exist.
std::uint16_t read16(const std::uint8_t* at) { return std::uint16_t((at[0] << 8) | at[1]); }
std::uint32_t read32(const std::uint8_t* at) { return (std::uint32_t(read16(at)) << 16) | read16(at + 2); }
void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(std::uint8_t(value >> 8));
  out.push_back(std::uint8_t(value & 0xff));
}
void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  append16(out, std::uint16_t(value >> 16));
  append16(out, std::uint16_t(value & 0xffff));
}

// Binding success for `request` from `from`. RFC 5389 requests (with the magic cookie) get
// XOR-MAPPED-ADDRESS and FINGERPRINT; RFC 3489 ones (a 16-byte transaction ID, as libnice sends when it
// discovers its server-reflexive address) get MAPPED-ADDRESS. The port is always the sender's.
std::vector<std::uint8_t> bindingSuccess(const std::uint8_t* request, const sockaddr_in& from, std::uint32_t mapped) {
  const bool rfc5389 = read32(request + 4) == kMagicCookie;
  std::vector<std::uint8_t> answer;
  append16(answer, kBindingSuccess);
  // The length leaves out the 20-byte header: 4 + 8 bytes for the address attribute, plus 4 + 4
  // for the fingerprint. It has to count the fingerprint already here, because the checksum below
  // covers this field.
  append16(answer, rfc5389 ? 12 + 8 : 12);  // the attributes below
  answer.insert(answer.end(), request + 4, request + 20);  // cookie and transaction ID, or the old 16-byte ID
  append16(answer, rfc5389 ? kXorMappedAddress : kMappedAddress);
  append16(answer, 8);
  append16(answer, 0x0001);  // IPv4
  const std::uint16_t port = ntohs(from.sin_port);
  // The port is XORed with the upper half of the cookie: 5000 (0x1388) ^ 0x2112 is sent as 0x329A.
  append16(answer, rfc5389 ? std::uint16_t(port ^ (kMagicCookie >> 16)) : port);
  append32(answer, rfc5389 ? mapped ^ kMagicCookie : mapped);
  if (rfc5389) {
    // The checksum covers all bytes written so far, so the fingerprint must come last.
    const uLong crc = crc32(crc32(0L, nullptr, 0), answer.data(), uInt(answer.size()));
    append16(answer, kFingerprint);
    append16(answer, 4);
    append32(answer, std::uint32_t(crc) ^ kFingerprintXor);
  }
  return answer;
}

}  // namespace

StunResponder::StunResponder(QString mappedIPv4) : mapped_(std::move(mappedIPv4)) {}

StunResponder::~StunResponder() {
  // The order matters: the thread uses the descriptor until it is joined, so closing comes last.
  // The join may wait for one poll timeout.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool StunResponder::listen() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so the system picks a free one and getsockname reads it back. After
  // a failure the descriptor stays open until the destructor closes it.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

QJsonArray StunResponder::iceServers() const {
  return QJsonArray{QJsonObject{{QStringLiteral("urls"), QJsonArray{QStringLiteral("stun:127.0.0.1:%1").arg(port_)}}}};
}

void StunResponder::serve() {
  const std::uint32_t mapped = QHostAddress(mapped_).toIPv4Address();
  std::uint8_t request[1500];
  while (!stopping_) {
    pollfd waiting{fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice the stop flag even when no packet arrives.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t size = ::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A header is 20 bytes, so this check makes the reads in bindingSuccess valid; it also drops a
    // failed receive, whose size is -1.
    if (size < 20 || read16(request) != kBindingRequest) continue;
    ++bindingRequests_;
    const std::vector<std::uint8_t> answer = bindingSuccess(request, from, mapped);
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
  }
}

}  // namespace korventa::test
