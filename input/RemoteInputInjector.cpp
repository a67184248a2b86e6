/*
 * Turns each decoded action into system input events and posts them synchronously through the
 * shared poster. handle() checks the permission, presses held modifiers, lets carryOut() post the
 * action itself, then releases the modifiers. Pointer positions depend on the screen size and
 * origin, which must be set before the first action for them to land correctly. The drag state
 * links separate messages, and setControlAllowed() uses it to release a button that is still down.
 */
#include "input/RemoteInputInjector.h"

#include "platform/InputEventPoster.h"
#include "platform/InputKeys.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korventa {

namespace {

using Type = InputEvent::Type;

// Whether the held modifiers of a message of this kind are pressed around its events. Moves are not:
// a modifier pressed and released for every move would reach the person's programs as key strokes.
bool holdsModifiers(RemoteInput::Kind kind) {
  switch (kind) {
    case RemoteInput::Kind::click:
    case RemoteInput::Kind::rightClick:
    case RemoteInput::Kind::middleClick:
    case RemoteInput::Kind::doubleClick:
    case RemoteInput::Kind::dragStart:
    case RemoteInput::Kind::dragEnd:
    case RemoteInput::Kind::scroll:
      return true;
    default:
      return false;
  }
}

// The modifiers a message holds, as a mask of InputFlags.
std::uint64_t modifierFlags(const RemoteInput& input) {
  // Command with shift gives 0x100000 | 0x20000 = 0x120000. The mask either selects modifier keys
  // to press or travels as flags on a key event.
  std::uint64_t flags = 0;
  if (input.command) flags |= InputFlags::command;
  if (input.option) flags |= InputFlags::option;
  if (input.controlKey) flags |= InputFlags::control;
  if (input.shift) flags |= InputFlags::shift;
  return flags;
}

}  // namespace

std::int32_t RemoteInputInjector::truncateScroll(double pixels) {
  // NaN fails both range comparisons below and would reach the integer cast, which is undefined
  // for it.
  if (std::isnan(pixels)) return 0;
  const double truncated = std::trunc(pixels);
  // The limits are tested before the cast because converting an out-of-range double is undefined.
  // 3e9 becomes 2147483647, while -2.7 simply becomes -2.
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(truncated);
}

std::optional<std::uint16_t> RemoteInputInjector::keyCode(const QString& keyName) {
  if (keyName.isEmpty()) return std::nullopt;
  for (const NamedKey& key : kNamedKeys) {
    // The length is passed explicitly, so the comparison does not rely on a terminating zero after
    // the name.
    if (keyName == QLatin1String(key.name.data(), static_cast<qsizetype>(key.name.size()))) return key.keyCode;
  }
  return std::nullopt;
}

RemoteInputInjector::RemoteInputInjector(std::shared_ptr<InputEventPoster> poster)
    : poster_(std::move(poster)) {}

void RemoteInputInjector::post(const InputEvent& event) {
  // Without a poster events are dropped, but the drag state is still kept up to date.
  if (poster_) poster_->post(event);
}

std::vector<std::uint16_t> RemoteInputInjector::heldModifierKeys(const RemoteInput& input) {
  if (!holdsModifiers(input.kind)) return {};
  return modifierKeyCodesFor(modifierFlags(input));
}

void RemoteInputInjector::setControlAllowed(bool allowed) {
  controlAllowed_ = allowed;
  if (allowed || !dragging_) return;
  // The release goes straight to post(), since handle() already refuses everything at this point.
  // Clearing the flag first means a repeated call with false posts no second release.
  dragging_ = false;
  post(InputEvent::mouse(Type::leftMouseUp, dragPoint_));
}

void RemoteInputInjector::handle(const RemoteInput& input) {
  if (!controlAllowed_) return;
  // Worked out once, so exactly the keys pressed are released, in reverse order. A click with
  // command and shift gives command down, shift down, the click, shift up, command up.
  const std::vector<std::uint16_t> held = heldModifierKeys(input);
  for (const std::uint16_t code : held) post(InputEvent::key(Type::keyDown, code, 0));
  carryOut(input);
  for (auto it = held.rbegin(); it != held.rend(); ++it) post(InputEvent::key(Type::keyUp, *it, 0));
}

void RemoteInputInjector::carryOut(const RemoteInput& input) {
  // The fractions are scaled to the display and then shifted: x = 0.5 on a display 1920 wide whose
  // origin is at 1920 gives 2880. Nothing is clamped, so a fraction outside 0 to 1 lands outside
  // the display.
  const QPointF p = screenOrigin_ + QPointF(input.x * screenSize_.width(), input.y * screenSize_.height());

  switch (input.kind) {
    case RemoteInput::Kind::move:
      post(InputEvent::mouse(Type::mouseMoved, p));
      break;
    case RemoteInput::Kind::click:
      post(InputEvent::mouse(Type::leftMouseDown, p));
      post(InputEvent::mouse(Type::leftMouseUp, p));
      break;
    case RemoteInput::Kind::rightClick:
      post(InputEvent::mouse(Type::rightMouseDown, p));
      post(InputEvent::mouse(Type::rightMouseUp, p));
      break;
    case RemoteInput::Kind::middleClick:
      post(InputEvent::mouse(Type::middleMouseDown, p));
      post(InputEvent::mouse(Type::middleMouseUp, p));
      break;
    case RemoteInput::Kind::doubleClick:
      // Both pairs carry click state 2, the first one too.
      for (int i = 0; i < 2; ++i) {
        post(InputEvent::mouse(Type::leftMouseDown, p, 2));
        post(InputEvent::mouse(Type::leftMouseUp, p, 2));
      }
      break;
    case RemoteInput::Kind::dragStart:
      dragging_ = true;
      // Remembered from the start, so a drag that has not moved yet can still be released in the
      // right place.
      dragPoint_ = p;
      post(InputEvent::mouse(Type::leftMouseDown, p));
      break;
    case RemoteInput::Kind::dragMove:
      // A drag move with no drag running, for example after control was taken away and given back,
      // is posted as a plain move and leaves the remembered point alone.
      if (dragging_) dragPoint_ = p;
      post(InputEvent::mouse(dragging_ ? Type::leftMouseDragged : Type::mouseMoved, p));
      break;
    case RemoteInput::Kind::dragEnd:
      dragging_ = false;
      post(InputEvent::mouse(Type::leftMouseUp, p));
      break;
    case RemoteInput::Kind::scroll:
      // The vertical amount goes first because wheel1 is the vertical wheel.
      post(InputEvent::scroll(truncateScroll(input.dy), truncateScroll(input.dx)));
      break;
    case RemoteInput::Kind::text:
      typeText(input.text.value_or(QString()));
      break;
    case RemoteInput::Kind::key:
      pressKey(input);
      break;
  }
}

void RemoteInputInjector::typeText(const QString& text) {
  // One down/up pair per Unicode scalar, carrying that scalar's UTF-16 units. A lone surrogate is
  // not a scalar: it is typed as U+FFFD so that no half character reaches the system.
  const qsizetype size = text.size();
  // The step is 1 or 2 units, so each branch advances `i` itself. "a" followed by an emoji is 3
  // units but yields two down/up pairs.
  for (qsizetype i = 0; i < size;) {
    const QChar unit = text.at(i);
    QString units;
    if (unit.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
      units = text.mid(i, 2);
      i += 2;
    } else if (unit.isSurrogate()) {
      units = QString(QChar(QChar::ReplacementCharacter));
      i += 1;
    } else {
      units = QString(unit);
      i += 1;
    }
    // `units` is never empty here, which is how postByKind() tells typed text from a key press.
    post(InputEvent::typed(Type::keyDown, units));
    post(InputEvent::typed(Type::keyUp, units));
  }
}

void RemoteInputInjector::pressKey(const RemoteInput& input) {
  if (!input.keyName) return;
  const std::optional<std::uint16_t> code = keyCode(*input.keyName);
  // An unknown key name posts nothing at all, neither down nor up.
  if (!code) return;
  // The modifiers travel as flags on both events; heldModifierKeys() returns none for this kind,
  // so they are not also pressed as separate keys.
  const std::uint64_t flags = modifierFlags(input);
  post(InputEvent::key(Type::keyDown, *code, flags));
  post(InputEvent::key(Type::keyUp, *code, flags));
}

}  // namespace korventa
