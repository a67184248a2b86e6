#pragma once
// A small X client for tests: a window over the whole screen, with keyboard focus, that records the
// pointer, button and key events it receives and the characters the keys produce (through an input
// context, as a text-editing client reads them). Runs its own connection on its own thread; it can be
// made slow on purpose, spending a fixed time on every event it handles.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace korventa::test {

struct RecordedXEvent {
  enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };
  Kind kind = Kind::motion;
  int x = 0;  // root coordinates
  int y = 0;
  unsigned button = 0;
  unsigned state = 0;      // modifier and button mask before the event
  unsigned long keysym = 0;
  std::string text;  // UTF-8 produced by a key press
  // When: the X server's time stamp of the event (ms), and the wall clock (ms since the epoch) at which
  // the recorder read it. Not compared: two recordings of the same input are equal at any time.
  unsigned long serverTime = 0;
  long long receivedAtMs = 0;

  bool operator==(const RecordedXEvent& other) const {
    return kind == other.kind && x == other.x && y == other.y && button == other.button && state == other.state &&
           keysym == other.keysym && text == other.text;
  }
};

void PrintTo(const RecordedXEvent& e, std::ostream* os);

class X11EventRecorder {
 public:
  explicit X11EventRecorder(std::chrono::milliseconds busyPerEvent = std::chrono::milliseconds(0));
  ~X11EventRecorder();

  X11EventRecorder(const X11EventRecorder&) = delete;
  X11EventRecorder& operator=(const X11EventRecorder&) = delete;

  // Whether the window is on screen with keyboard focus (waits up to 5 s); the error otherwise.
  bool waitReady(std::string* error);

  std::vector<RecordedXEvent> events() const;
  void clear();
  // Waits until `done(events)` holds or the timeout passes; returns the last result.
  bool waitFor(const std::function<bool(const std::vector<RecordedXEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // The text of every key press, in order.
  std::string typedText() const;

  // The keysyms the server's core keyboard mapping currently has on any key (asked on a fresh
  // connection of the recorder's own).
  static std::vector<unsigned long> currentKeysyms();

 private:
  void run();

  std::chrono::milliseconds busy_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedXEvent> events_;
  bool ready_ = false;
  bool failed_ = false;
  std::string error_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace korventa::test
