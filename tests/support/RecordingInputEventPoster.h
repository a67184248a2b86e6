#pragma once
// An input poster for tests: keeps every event it is given, in order, instead of carrying it out.

#include "platform/InputEventPoster.h"


#include <ostream>
#include <vector>

namespace korventa::test {

class RecordingInputEventPoster : public InputEventPoster {
 public:
  void post(const InputEvent& event) override { events.push_back(event); }

  std::vector<InputEvent> events;
};

}  // namespace korventa::test

namespace korventa {

// Readable failure messages in GoogleTest.
inline void PrintTo(const InputEvent& e, std::ostream* os) {
  *os << "{type " << static_cast<int>(e.type);
  if (e.isMouse()) {
    *os << " at (" << e.position.x() << ", " << e.position.y() << ") clickState " << e.clickState;
  } else if (e.type == InputEvent::Type::scrollWheel) {
    *os << " wheel1 " << e.wheel1 << " wheel2 " << e.wheel2;
  } else {
    *os << " keyCode " << e.keyCode << " flags 0x" << std::hex << e.flags << std::dec << " units [";
    for (QChar c : e.unicode) *os << " 0x" << std::hex << static_cast<unsigned>(c.unicode()) << std::dec;
    *os << " ]";
  }
  *os << "}";
}

}  // namespace korventa
