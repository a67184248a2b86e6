#pragma once
// The system's synthetic input: one event at a time, as the remote-input injector produces them.
// An event is a plain value; its type numbers follow the desktop event numbering the supporter's
// protocol was designed around (mouse 1-6 and 25/26 for the middle button, keys 10/11, scroll wheel
// 22), so traces read the same on every platform.

#include <QPointF>
#include <QString>

#include <cstdint>
#include <utility>

namespace korventa {

namespace InputFlags {
// Modifier mask carried by key events.
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t shift = 0x20000;
}  // namespace InputFlags

namespace ModifierKeyCodes {
// Desktop virtual key codes of the left modifier keys, pressed as keys of their own around a mouse
// action that the supporter made with a modifier held.
inline constexpr std::uint16_t command = 55;  // the Super key
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t option = 58;   // Alt
inline constexpr std::uint16_t control = 59;
}  // namespace ModifierKeyCodes

struct InputEvent {
  enum class Type : int {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    keyDown = 10,
    keyUp = 11,
    scrollWheel = 22,
    middleMouseDown = 25,
    middleMouseUp = 26,
  };

  Type type = Type::mouseMoved;
  // Mouse events: where the event happens, in the shared display's coordinates (origin top-left,
  // y downward). May lie outside the display and between whole points.
  QPointF position;
  // Mouse events: the click count; 0 = not set (a single click), 2 on every event of a double click.
  int clickState = 0;
  // Scroll: pixels. wheel1 is vertical (positive = towards the top), wheel2 horizontal (positive =
  // towards the left).
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  // Key events: the desktop virtual key code (US ANSI layout numbering); 0 for typed text.
  std::uint16_t keyCode = 0;
  // Key events: held modifiers, a bitwise or of InputFlags; 0 when none.
  std::uint64_t flags = 0;
  // Typed text: the UTF-16 code units of exactly one Unicode scalar (one unit, or a surrogate pair).
  // Empty for a plain key press, which is identified by keyCode alone.
  QString unicode;

  bool isMouse() const {
    const int n = static_cast<int>(type);
    return (n >= 1 && n <= 6) || type == Type::middleMouseDown || type == Type::middleMouseUp;
  }

  static InputEvent mouse(Type type, QPointF position, int clickState = 0) {
    InputEvent e;
    e.type = type;
    e.position = position;
    e.clickState = clickState;
    return e;
  }
  static InputEvent scroll(std::int32_t wheel1, std::int32_t wheel2) {
    InputEvent e;
    e.type = Type::scrollWheel;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    return e;
  }
  static InputEvent key(Type type, std::uint16_t keyCode, std::uint64_t flags) {
    InputEvent e;
    e.type = type;
    e.keyCode = keyCode;
    e.flags = flags;
    return e;
  }
  static InputEvent typed(Type type, QString unicode) {
    InputEvent e;
    e.type = type;
    e.unicode = std::move(unicode);
    return e;
  }

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Hands an event to the part of a poster that carries out its kind: `mouse`, `scroll`, `key` (a named
// key, by keyCode) or `typed` (text, by its units). Events of no kind are dropped.
template <typename Parts>
void postByKind(Parts& parts, const InputEvent& event) {
  using Type = InputEvent::Type;
  if (event.isMouse()) {
    parts.mouse(event);
  } else if (event.type == Type::scrollWheel) {
    parts.scroll(event);
  } else if (event.type == Type::keyDown || event.type == Type::keyUp) {
    if (event.unicode.isEmpty()) {
      parts.key(event);
    } else {
      parts.typed(event);
    }
  }
}

// Carries out input events on the system's display, one call per event, in the order given.
// An event that cannot be carried out is skipped silently. Main thread only.
class InputEventPoster {
 public:
  virtual ~InputEventPoster() = default;
  virtual void post(const InputEvent& event) = 0;
};

}  // namespace korventa
