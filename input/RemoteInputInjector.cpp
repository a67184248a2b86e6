#include "input/RemoteInputInjector.h"

#include "platform/InputEventPoster.h"

#include <QHash>
#include <QStringView>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korventa {

namespace {

using Type = InputEvent::Type;

// Key name -> desktop virtual key code (US ANSI layout). Matched exactly, case included.
// A function-local static: built once on first use, thread-safe initialisation.
const QHash<QString, std::uint16_t>& keyCodes() {
  static const QHash<QString, std::uint16_t> table{
      {QStringLiteral("return"), 36}, {QStringLiteral("backspace"), 51},
      {QStringLiteral("esc"), 53},    {QStringLiteral("tab"), 48},
      {QStringLiteral("space"), 49},  {QStringLiteral("up"), 126},
      {QStringLiteral("down"), 125},  {QStringLiteral("left"), 123},
      {QStringLiteral("right"), 124}, {QStringLiteral("delete"), 117},
      {QStringLiteral("home"), 115},  {QStringLiteral("end"), 119},
      {QStringLiteral("a"), 0},       {QStringLiteral("b"), 11},
      {QStringLiteral("c"), 8},       {QStringLiteral("d"), 2},
      {QStringLiteral("e"), 14},      {QStringLiteral("f"), 3},
      {QStringLiteral("g"), 5},       {QStringLiteral("h"), 4},
      {QStringLiteral("i"), 34},      {QStringLiteral("j"), 38},
      {QStringLiteral("k"), 40},      {QStringLiteral("l"), 37},
      {QStringLiteral("m"), 46},      {QStringLiteral("n"), 45},
      {QStringLiteral("o"), 31},      {QStringLiteral("p"), 35},
      {QStringLiteral("q"), 12},      {QStringLiteral("r"), 15},
      {QStringLiteral("s"), 1},       {QStringLiteral("t"), 17},
      {QStringLiteral("u"), 32},      {QStringLiteral("v"), 9},
      {QStringLiteral("w"), 13},      {QStringLiteral("x"), 7},
      {QStringLiteral("y"), 16},      {QStringLiteral("z"), 6},
      {QStringLiteral("0"), 29},      {QStringLiteral("1"), 18},
      {QStringLiteral("2"), 19},      {QStringLiteral("3"), 20},
      {QStringLiteral("4"), 21},      {QStringLiteral("5"), 23},
      {QStringLiteral("6"), 22},      {QStringLiteral("7"), 26},
      {QStringLiteral("8"), 28},      {QStringLiteral("9"), 25},
      // Keys that a supporter's browser keeps for itself, sent from the console's shortcut buttons: the
      // Super (Windows) key alone, Print, and the function keys. Consoles that do not know them never
      // send them.
      {QStringLiteral("super"), 55},  {QStringLiteral("print"), 105},
      {QStringLiteral("f1"), 122},    {QStringLiteral("f2"), 120},
      {QStringLiteral("f3"), 99},     {QStringLiteral("f4"), 118},
      {QStringLiteral("f5"), 96},     {QStringLiteral("f6"), 97},
      {QStringLiteral("f7"), 98},     {QStringLiteral("f8"), 100},
      {QStringLiteral("f9"), 101},    {QStringLiteral("f10"), 109},
      {QStringLiteral("f11"), 103},   {QStringLiteral("f12"), 111},
      // The rest of a PC keyboard's named keys. Agents before them drop these names.
      {QStringLiteral("pageup"), 116},     {QStringLiteral("pagedown"), 121},
      {QStringLiteral("insert"), 114},     {QStringLiteral("menu"), 110},
      {QStringLiteral("pause"), 113},      {QStringLiteral("scrolllock"), 107},
      {QStringLiteral("capslock"), 57},    {QStringLiteral("numlock"), 71},
  };
  return table;
}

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

}  // namespace

std::int32_t RemoteInputInjector::truncateScroll(double pixels) {
  if (std::isnan(pixels)) return 0;
  const double truncated = std::trunc(pixels);
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(truncated);
}

std::optional<std::uint16_t> RemoteInputInjector::keyCode(const QString& keyName) {
  const auto& table = keyCodes();
  const auto it = table.constFind(keyName);
  if (it == table.constEnd()) return std::nullopt;
  return *it;
}

RemoteInputInjector::RemoteInputInjector(std::shared_ptr<InputEventPoster> poster)
    : poster_(std::move(poster)) {}

void RemoteInputInjector::post(const InputEvent& event) {
  if (poster_) poster_->post(event);
}

std::vector<std::uint16_t> RemoteInputInjector::heldModifierKeys(const RemoteInput& input) {
  std::vector<std::uint16_t> keys;
  if (!holdsModifiers(input.kind)) return keys;
  if (input.command) keys.push_back(ModifierKeyCodes::command);
  if (input.option) keys.push_back(ModifierKeyCodes::option);
  if (input.controlKey) keys.push_back(ModifierKeyCodes::control);
  if (input.shift) keys.push_back(ModifierKeyCodes::shift);
  return keys;
}

void RemoteInputInjector::setControlAllowed(bool allowed) {
  controlAllowed_ = allowed;
  if (allowed || !dragging_) return;
  dragging_ = false;
  post(InputEvent::mouse(Type::leftMouseUp, dragPoint_));
}

void RemoteInputInjector::handle(const RemoteInput& input) {
  if (!controlAllowed_) return;
  const std::vector<std::uint16_t> held = heldModifierKeys(input);
  for (const std::uint16_t code : held) post(InputEvent::key(Type::keyDown, code, 0));
  carryOut(input);
  for (auto it = held.rbegin(); it != held.rend(); ++it) post(InputEvent::key(Type::keyUp, *it, 0));
}

void RemoteInputInjector::carryOut(const RemoteInput& input) {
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
      dragPoint_ = p;
      post(InputEvent::mouse(Type::leftMouseDown, p));
      break;
    case RemoteInput::Kind::dragMove:
      if (dragging_) dragPoint_ = p;
      post(InputEvent::mouse(dragging_ ? Type::leftMouseDragged : Type::mouseMoved, p));
      break;
    case RemoteInput::Kind::dragEnd:
      dragging_ = false;
      post(InputEvent::mouse(Type::leftMouseUp, p));
      break;
    case RemoteInput::Kind::scroll:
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
    post(InputEvent::typed(Type::keyDown, units));
    post(InputEvent::typed(Type::keyUp, units));
  }
}

void RemoteInputInjector::pressKey(const RemoteInput& input) {
  if (!input.keyName) return;
  const std::optional<std::uint16_t> code = keyCode(*input.keyName);
  if (!code) return;
  std::uint64_t flags = 0;
  if (input.command) flags |= InputFlags::command;
  if (input.option) flags |= InputFlags::option;
  if (input.controlKey) flags |= InputFlags::control;
  if (input.shift) flags |= InputFlags::shift;
  post(InputEvent::key(Type::keyDown, *code, flags));
  post(InputEvent::key(Type::keyUp, *code, flags));
}

}  // namespace korventa
