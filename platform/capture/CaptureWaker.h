#pragma once
// Wakes a capture thread that waits in poll(): a buffer came back from a consumer, or the capture is
// asked to stop or to send a whole image. An eventfd; outlives the capture while images are held.

#include <QString>

namespace korventa {

class CaptureWaker {
 public:
  CaptureWaker() = default;
  ~CaptureWaker();
  CaptureWaker(const CaptureWaker&) = delete;
  CaptureWaker& operator=(const CaptureWaker&) = delete;

  // Makes the eventfd; false with `error` set when the system has none to give.
  bool open(QString* error);
  // The descriptor to poll for POLLIN; -1 before open().
  int fd() const { return fd_; }
  void wake() const;
  // Takes the wake-ups back, so that the next poll() waits again.
  void drain() const;

 private:
  int fd_ = -1;
};

}  // namespace korventa
