/*
 * Signals through a non-blocking eventfd whose counter wake() raises and drain() clears, so that a
 * waiting poll() returns; open() must succeed first.
 */
#include "platform/capture/CaptureWaker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korventa {

CaptureWaker::~CaptureWaker() {
  if (fd_ >= 0) close(fd_);
}

bool CaptureWaker::open(QString* error) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ >= 0) return true;
  if (error) *error = QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
  return false;
}

void CaptureWaker::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

void CaptureWaker::drain() const {
  // One read returns the whole count and zeroes it: three wakes need one drain.
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t got = read(fd_, &count, sizeof count);
}

}  // namespace korventa
