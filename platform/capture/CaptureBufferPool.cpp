/*
 * firstFree() only proposes an index and lend() takes it, so one thread must make both calls; the
 * handle's deleter gives the buffer back.
 */
#include "platform/capture/CaptureBufferPool.h"

#include <utility>

namespace korventa {

CaptureBufferPool::CaptureBufferPool(std::size_t buffers, std::shared_ptr<CaptureWaker> waker)
    : out_(buffers, false), waker_(std::move(waker)) {}

std::optional<std::size_t> CaptureBufferPool::firstFree(std::size_t maxOut, std::optional<std::size_t> kept) {
  std::lock_guard lock(mutex_);
  if (outCount_ >= maxOut) return std::nullopt;
  for (std::size_t i = 0; i < out_.size(); ++i) {
    // An empty `kept` equals no index, so it excludes nothing.
    if (!out_[i] && kept != i) return i;
  }
  return std::nullopt;
}

std::shared_ptr<const void> CaptureBufferPool::lend(std::size_t index, const void* pixels,
                                                    std::shared_ptr<const void> memory) {
  {
    std::lock_guard lock(mutex_);
    out_[index] = true;
    ++outCount_;
  }
  // The deleter owns the pool and the mapping, so both outlive the capture while an image is held.
  return std::shared_ptr<const void>(
      pixels, [pool = shared_from_this(), keep = std::move(memory), index](const void*) { pool->release(index); });
}

void CaptureBufferPool::release(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    out_[index] = false;
    --outCount_;
  }
  // Woken after the mutex is dropped, so firstFree() need not wait for it.
  waker_->wake();
}

}  // namespace korventa
