// Fuzzes the input data channel: each line of the input is one message as it arrives on the channel
// (decoded with RemoteInput::decode and, when accepted, carried out by one RemoteInputInjector against a
// recording poster). A line "@<width>,<height>" sets the shared display's size first, as a capture start
// does. The injector lives for the whole input, so drags and display sizes carry over between messages.
//
// Every accepted message is checked for:
// - stability: encoding it and decoding that gives the same value (finite numbers only: JSON has no
//   infinity);
// - the events the injector posts: their number and types for the kind, positions at x and y times the
//   display size, the drag state, scroll amounts as truncated 32-bit values, typed text as one Unicode
//   scalar per key-down/key-up pair, key events carrying only the four modifier flags, and the modifiers
//   of a click, drag start or end or scroll pressed as keys around its events.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/InputEventPoster.h"

#include <QByteArray>
#include <QList>
#include <QSizeF>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace korventa;
using Kind = RemoteInput::Kind;
using Type = InputEvent::Type;

namespace {

class Recorder : public InputEventPoster {
 public:
  void post(const InputEvent& event) override { events.push_back(event); }
  std::vector<InputEvent> events;
};

[[noreturn]] void fail(const char* what, const QByteArray& message) {
  std::fprintf(stderr, "fuzz_remote_input: %s\nmessage: %s\n", what, message.constData());
  std::abort();
}

bool samePoint(QPointF a, QPointF b) {
  auto same = [](double u, double v) { return u == v || (std::isnan(u) && std::isnan(v)); };
  return same(a.x(), b.x()) && same(a.y(), b.y());
}

// Number of key-down/key-up pairs a text gives: one per Unicode scalar, a lone surrogate counting as one.
std::size_t scalarCount(const QString& text) {
  std::size_t count = 0;
  for (qsizetype i = 0; i < text.size(); ++i, ++count) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
  }
  return count;
}

bool isOneScalar(const QString& units) {
  if (units.size() == 1) return !units.at(0).isSurrogate();
  return units.size() == 2 && units.at(0).isHighSurrogate() && units.at(1).isLowSurrogate();
}

// The modifier keys a mouse or scroll action holds are pressed first and released last, in reverse; what
// is left between them is the action's own events.
std::vector<InputEvent> withoutHeldModifiers(const RemoteInput& input, const std::vector<InputEvent>& events,
                                             const QByteArray& line) {
  const std::vector<std::uint16_t> held = RemoteInputInjector::heldModifierKeys(input);
  if (events.size() < 2 * held.size()) fail("the held modifiers are missing", line);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (events[i] != InputEvent::key(Type::keyDown, held[i], 0) ||
        events[events.size() - 1 - i] != InputEvent::key(Type::keyUp, held[i], 0)) {
      fail("a held modifier is not pressed before and released after the action", line);
    }
  }
  return {events.begin() + static_cast<std::ptrdiff_t>(held.size()),
          events.end() - static_cast<std::ptrdiff_t>(held.size())};
}

void checkEvents(const RemoteInput& input, bool wasDragging, const RemoteInputInjector& injector,
                 QSizeF size, const std::vector<InputEvent>& allEvents, const QByteArray& line) {
  const std::vector<InputEvent> events = withoutHeldModifiers(input, allEvents, line);
  const QPointF p(input.x * size.width(), input.y * size.height());
  auto expectMouse = [&](std::initializer_list<Type> types, int clickState) {
    if (events.size() != types.size()) fail("wrong number of mouse events", line);
    std::size_t i = 0;
    for (Type type : types) {
      const InputEvent& e = events[i++];
      if (e.type != type || !samePoint(e.position, p) || e.clickState != clickState) {
        fail("wrong mouse event", line);
      }
    }
  };

  switch (input.kind) {
    case Kind::move: expectMouse({Type::mouseMoved}, 0); break;
    case Kind::click: expectMouse({Type::leftMouseDown, Type::leftMouseUp}, 0); break;
    case Kind::rightClick: expectMouse({Type::rightMouseDown, Type::rightMouseUp}, 0); break;
    case Kind::middleClick: expectMouse({Type::middleMouseDown, Type::middleMouseUp}, 0); break;
    case Kind::doubleClick:
      expectMouse({Type::leftMouseDown, Type::leftMouseUp, Type::leftMouseDown, Type::leftMouseUp}, 2);
      break;
    case Kind::dragStart: expectMouse({Type::leftMouseDown}, 0); break;
    case Kind::dragMove: expectMouse({wasDragging ? Type::leftMouseDragged : Type::mouseMoved}, 0); break;
    case Kind::dragEnd: expectMouse({Type::leftMouseUp}, 0); break;
    case Kind::scroll: {
      if (events.size() != 1 || events[0].type != Type::scrollWheel) fail("scroll is not one wheel event", line);
      auto expected = [](double v) -> std::int64_t {
        const double t = std::trunc(v);
        if (std::isnan(t)) return 0;
        if (t > 2147483647.0) return 2147483647;
        if (t < -2147483648.0) return -2147483648LL;
        return static_cast<std::int64_t>(t);
      };
      if (events[0].wheel1 != expected(input.dy) || events[0].wheel2 != expected(input.dx)) {
        fail("scroll amounts are not the truncated dy and dx", line);
      }
      break;
    }
    case Kind::text: {
      const QString text = input.text.value_or(QString());
      if (events.size() != 2 * scalarCount(text)) fail("text is not one key pair per scalar", line);
      for (std::size_t i = 0; i < events.size(); i += 2) {
        const InputEvent& down = events[i];
        const InputEvent& up = events[i + 1];
        if (down.type != Type::keyDown || up.type != Type::keyUp || down.keyCode != 0 || up.keyCode != 0 ||
            down.flags != 0 || up.flags != 0 || down.unicode != up.unicode || !isOneScalar(down.unicode)) {
          fail("a typed character is not a clean down/up pair of one scalar", line);
        }
      }
      break;
    }
    case Kind::key: {
      const bool known = input.keyName && RemoteInputInjector::keyCode(*input.keyName).has_value();
      if (!known) {
        if (!events.empty()) fail("an unknown or absent key name posted events", line);
        break;
      }
      const std::uint64_t mask = (input.command ? InputFlags::command : 0) | (input.option ? InputFlags::option : 0) |
                                 (input.controlKey ? InputFlags::control : 0) | (input.shift ? InputFlags::shift : 0);
      const std::uint16_t code = *RemoteInputInjector::keyCode(*input.keyName);
      if (events.size() != 2 || events[0] != InputEvent::key(Type::keyDown, code, mask) ||
          events[1] != InputEvent::key(Type::keyUp, code, mask)) {
        fail("a key press is not down and up with the modifier mask", line);
      }
      break;
    }
  }

  const bool expectedDragging = input.kind == Kind::dragStart ? true
                                : input.kind == Kind::dragEnd ? false
                                                              : wasDragging;
  if (injector.dragging() != expectedDragging) fail("the drag state went wrong", line);
}

void checkStable(const RemoteInput& input, const QByteArray& line) {
  if (!std::isfinite(input.x) || !std::isfinite(input.y) || !std::isfinite(input.dx) || !std::isfinite(input.dy)) {
    return;
  }
  auto hasLone = [](const std::optional<QString>& s) {
    if (!s) return false;
    for (qsizetype i = 0; i < s->size(); ++i) {
      if (s->at(i).isHighSurrogate() && i + 1 < s->size() && s->at(i + 1).isLowSurrogate()) {
        ++i;
      } else if (s->at(i).isSurrogate()) {
        return true;
      }
    }
    return false;
  };
  if (hasLone(input.text) || hasLone(input.keyName)) return;  // UTF-8 cannot carry a lone surrogate
  const std::optional<RemoteInput> again = RemoteInput::decode(input.encode());
  if (!again || !(*again == input)) fail("encoding and decoding again changed the message", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray all = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  auto recorder = std::make_shared<Recorder>();
  RemoteInputInjector injector(recorder);

  for (const QByteArray& line : all.split('\n')) {
    if (line.startsWith('@')) {
      const QList<QByteArray> parts = line.mid(1).split(',');
      if (parts.size() == 2) injector.setScreenSize(QSizeF(parts[0].toDouble(), parts[1].toDouble()));
      continue;
    }
    const std::optional<RemoteInput> input = RemoteInput::decode(line);
    if (!input) continue;
    checkStable(*input, line);
    const bool wasDragging = injector.dragging();
    recorder->events.clear();
    injector.handle(*input);
    checkEvents(*input, wasDragging, injector, injector.screenSize(), recorder->events, line);
  }
  return 0;
}
