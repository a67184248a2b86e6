#pragma once
// An input poster that only records the events it is given (main thread).

#include "platform/InputEventPoster.h"

#include <vector>

namespace korventa::test {

class RecordingInputPoster : public InputEventPoster {
 public:
  void post(const InputEvent& event) override { events.push_back(event); }
  std::vector<InputEvent> events;
};

}  // namespace korventa::test
