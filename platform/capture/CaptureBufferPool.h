#pragma once
// Which buffers of a capture's pool are out with consumers. Shared with the images' keep-alive handles,
// so that a release after the capture stopped is safe; each release wakes the capture thread.

#include "platform/capture/CaptureWaker.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korventa {

class CaptureBufferPool : public std::enable_shared_from_this<CaptureBufferPool> {
 public:
  CaptureBufferPool(std::size_t buffers, std::shared_ptr<CaptureWaker> waker);

  // The first buffer that is not out and is not `kept` (a buffer the capture holds back itself); nullopt
  // when `maxOut` buffers are out already or none is free.
  std::optional<std::size_t> firstFree(std::size_t maxOut, std::optional<std::size_t> kept = std::nullopt);
  // Marks buffer `index` out and returns the image's keep-alive: it holds `memory` (the buffer's mapping)
  // and, when its last copy goes, brings the buffer back.
  std::shared_ptr<const void> lend(std::size_t index, const void* pixels, std::shared_ptr<const void> memory);

 private:
  void release(std::size_t index);

  std::mutex mutex_;
  std::vector<bool> out_;
  std::size_t outCount_ = 0;
  std::shared_ptr<CaptureWaker> waker_;
};

}  // namespace korventa
