#pragma once
// Carries out the supporter's actions: turns each RemoteInput into the ordered list of input events
// and hands them to the platform's poster. One injector serves every remote session of the process.

#include "input/RemoteInput.h"

#include <QSizeF>

#include <memory>

namespace korventa {

class InputEventPoster;

class RemoteInputInjector {
 public:
  explicit RemoteInputInjector(std::shared_ptr<InputEventPoster> poster);

  // Posts the events of one action, at once and in order. Main thread only.
  void handle(const RemoteInput& input);

  // Size of the shared display in its own units; written by the capture at each start, never reset.
  QSizeF screenSize() const { return screenSize_; }
  void setScreenSize(QSizeF size) { screenSize_ = size; }

  bool dragging() const { return dragging_; }

 private:
  std::shared_ptr<InputEventPoster> poster_;
  QSizeF screenSize_{1.0, 1.0};
  bool dragging_ = false;
};

}  // namespace korventa
