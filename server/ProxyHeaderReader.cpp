/*
 * Waits on a raw socket for the PROXY header and reports once, with the parsed header or a
 * failure. Each readable event peeks, parses and then takes only bytes of the header, so that
 * whatever follows stays in the socket for its next reader. The object owns the descriptor and
 * closes it on destruction unless release() has handed it over.
 */
#include "server/ProxyHeaderReader.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace korventa::server {
namespace {

ProxyHeader failure(const QString& why) {
  ProxyHeader h;
  h.status = ProxyHeader::Status::invalid;
  h.error = why;
  return h;
}

}  // namespace

ProxyHeaderReader::ProxyHeaderReader(qintptr descriptor, int timeoutMs, Done done, QObject* parent)
    : QObject(parent), descriptor_(descriptor), notifier_(descriptor, QSocketNotifier::Read), done_(std::move(done)) {
  connect(&notifier_, &QSocketNotifier::activated, this, &ProxyHeaderReader::readable);
  timeout_.setSingleShot(true);
  connect(&timeout_, &QTimer::timeout, this, [this] { finish(failure(QStringLiteral("no PROXY header in time"))); });
  // Never restarted, so all pieces of the header share one limit.
  timeout_.start(timeoutMs);
}

ProxyHeaderReader::~ProxyHeaderReader() {
  notifier_.setEnabled(false);
  if (descriptor_ >= 0) ::close(static_cast<int>(descriptor_));
}

qintptr ProxyHeaderReader::release() {
  notifier_.setEnabled(false);
  const qintptr d = descriptor_;
  descriptor_ = -1;
  return d;
}

void ProxyHeaderReader::readable() {
  const int fd = static_cast<int>(descriptor_);
  // The room never reaches zero, because an incomplete header is shorter than kMaxBytes.
  QByteArray peeked(ProxyHeader::kMaxBytes - taken_.size(), Qt::Uninitialized);
  const ssize_t n = ::recv(fd, peeked.data(), static_cast<size_t>(peeked.size()), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return finish(failure(QStringLiteral("closed before its PROXY header was complete")));
  peeked.truncate(n);
  const ProxyHeader header = ProxyHeader::parse(taken_ + peeked);
  if (header.status == ProxyHeader::Status::invalid) return finish(header);
  // Incomplete: every byte so far is part of the header. Complete: only the header's bytes are taken.
  const qsizetype take = header.status == ProxyHeader::Status::complete ? header.length - taken_.size() : n;
  // With 10 bytes taken of a 28-byte header, 18 more are read. An incomplete part is taken too, or
  // the notifier would keep firing on the same bytes.
  QByteArray consumed(take, Qt::Uninitialized);
  if (::recv(fd, consumed.data(), static_cast<size_t>(take), MSG_DONTWAIT) != take) {
    return finish(failure(QStringLiteral("the PROXY header could not be read")));
  }
  taken_ += consumed;
  if (header.status == ProxyHeader::Status::complete) finish(header);
}

void ProxyHeaderReader::finish(const ProxyHeader& header) {
  if (!done_) return;
  timeout_.stop();
  notifier_.setEnabled(false);
  // Emptied before the call, so a later event or a call from inside the callback cannot report
  // twice.
  const auto done = std::move(done_);
  done_ = nullptr;
  done(*this, header);
}

}  // namespace korventa::server
