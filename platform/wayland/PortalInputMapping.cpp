#include "platform/wayland/PortalInputMapping.h"

#include <QList>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <linux/input-event-codes.h>

namespace korventa::portalinput {

namespace {

struct KeyEntry {
  std::uint16_t virtualKeyCode;
  PortalKey key;
};

constexpr PortalKey code(std::int32_t evdev) { return {evdev, 0}; }
constexpr PortalKey sym(std::uint32_t keysym) { return {0, keysym}; }

// The named keys of the supporter's protocol: the 48 of the first consoles, then the shortcut keys a
// supporter's browser keeps for itself (Super alone, Print, F1-F12), the rest of a PC keyboard's named
// keys, and the modifiers held around a mouse action.
constexpr std::array<KeyEntry, 73> kKeys{{
    {36, code(KEY_ENTER)},  {51, code(KEY_BACKSPACE)}, {53, code(KEY_ESC)},   {48, code(KEY_TAB)},
    {49, code(KEY_SPACE)},  {126, code(KEY_UP)},       {125, code(KEY_DOWN)}, {123, code(KEY_LEFT)},
    {124, code(KEY_RIGHT)}, {117, code(KEY_DELETE)},   {115, code(KEY_HOME)}, {119, code(KEY_END)},
    {0, sym(XKB_KEY_a)},    {11, sym(XKB_KEY_b)},      {8, sym(XKB_KEY_c)},   {2, sym(XKB_KEY_d)},
    {14, sym(XKB_KEY_e)},   {3, sym(XKB_KEY_f)},       {5, sym(XKB_KEY_g)},   {4, sym(XKB_KEY_h)},
    {34, sym(XKB_KEY_i)},   {38, sym(XKB_KEY_j)},      {40, sym(XKB_KEY_k)},  {37, sym(XKB_KEY_l)},
    {46, sym(XKB_KEY_m)},   {45, sym(XKB_KEY_n)},      {31, sym(XKB_KEY_o)},  {35, sym(XKB_KEY_p)},
    {12, sym(XKB_KEY_q)},   {15, sym(XKB_KEY_r)},      {1, sym(XKB_KEY_s)},   {17, sym(XKB_KEY_t)},
    {32, sym(XKB_KEY_u)},   {9, sym(XKB_KEY_v)},       {13, sym(XKB_KEY_w)},  {7, sym(XKB_KEY_x)},
    {16, sym(XKB_KEY_y)},   {6, sym(XKB_KEY_z)},       {29, sym(XKB_KEY_0)},  {18, sym(XKB_KEY_1)},
    {19, sym(XKB_KEY_2)},   {20, sym(XKB_KEY_3)},      {21, sym(XKB_KEY_4)},  {23, sym(XKB_KEY_5)},
    {22, sym(XKB_KEY_6)},   {26, sym(XKB_KEY_7)},      {28, sym(XKB_KEY_8)},  {25, sym(XKB_KEY_9)},
    {55, code(KEY_LEFTMETA)}, {105, code(KEY_SYSRQ)},  {122, code(KEY_F1)},   {120, code(KEY_F2)},
    {99, code(KEY_F3)},     {118, code(KEY_F4)},       {96, code(KEY_F5)},    {97, code(KEY_F6)},
    {98, code(KEY_F7)},     {100, code(KEY_F8)},       {101, code(KEY_F9)},   {109, code(KEY_F10)},
    {103, code(KEY_F11)},   {111, code(KEY_F12)},
    {116, code(KEY_PAGEUP)}, {121, code(KEY_PAGEDOWN)}, {114, code(KEY_INSERT)}, {110, code(KEY_COMPOSE)},
    {113, code(KEY_PAUSE)}, {107, code(KEY_SCROLLLOCK)}, {57, code(KEY_CAPSLOCK)}, {71, code(KEY_NUMLOCK)},
    {56, code(KEY_LEFTSHIFT)}, {58, code(KEY_LEFTALT)}, {59, code(KEY_LEFTCTRL)},
}};

}  // namespace

QPointF clampToStream(QPointF position, QSize streamSize) {
  const double maxX = std::max(0, streamSize.width() - 1);
  const double maxY = std::max(0, streamSize.height() - 1);
  // NaN compares false everywhere: it becomes the origin rather than reaching the desktop.
  const double x = position.x() >= 0 ? std::min(position.x(), maxX) : 0.0;
  const double y = position.y() >= 0 ? std::min(position.y(), maxY) : 0.0;
  return {x, y};
}

std::optional<std::int32_t> evdevButton(InputEvent::Type type) {
  switch (type) {
    case InputEvent::Type::leftMouseDown:
    case InputEvent::Type::leftMouseUp: return BTN_LEFT;
    case InputEvent::Type::rightMouseDown:
    case InputEvent::Type::rightMouseUp: return BTN_RIGHT;
    case InputEvent::Type::middleMouseDown:
    case InputEvent::Type::middleMouseUp: return BTN_MIDDLE;
    default: return std::nullopt;
  }
}

bool isPress(InputEvent::Type type) {
  return type == InputEvent::Type::leftMouseDown || type == InputEvent::Type::rightMouseDown ||
         type == InputEvent::Type::middleMouseDown || type == InputEvent::Type::keyDown;
}

std::optional<PortalKey> portalKey(std::uint16_t virtualKeyCode) {
  for (const KeyEntry& entry : kKeys) {
    if (entry.virtualKeyCode == virtualKeyCode) return entry.key;
  }
  return std::nullopt;
}

std::vector<std::int32_t> modifierKeycodes(std::uint64_t flags) {
  std::vector<std::int32_t> keys;
  if (flags & InputFlags::command) keys.push_back(KEY_LEFTMETA);
  if (flags & InputFlags::option) keys.push_back(KEY_LEFTALT);
  if (flags & InputFlags::control) keys.push_back(KEY_LEFTCTRL);
  if (flags & InputFlags::shift) keys.push_back(KEY_LEFTSHIFT);
  return keys;
}

std::uint32_t keysymOfText(const QString& unicode) {
  const QList<uint> scalars = unicode.toUcs4();
  if (scalars.size() != 1) return 0;
  return xkb_utf32_to_keysym(scalars.first());
}

bool PointerTrail::needsMotion(QPointF position) const {
  return held_.empty() || !position_ || *position_ != position;
}

void PointerTrail::button(std::int32_t evdevButton, bool pressed) {
  const auto it = std::find(held_.begin(), held_.end(), evdevButton);
  if (pressed && it == held_.end()) held_.push_back(evdevButton);
  if (!pressed && it != held_.end()) held_.erase(it);
}

std::int32_t WheelAccumulator::stepsOf(std::int64_t& carry, std::int32_t pixels) {
  if (pixels == 0) return 0;
  if ((carry < 0) != (pixels < 0)) carry = 0;  // a change of direction drops what was left over
  carry += pixels;
  const std::int64_t steps = carry / pixelsPerStep_;
  carry -= steps * pixelsPerStep_;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(steps, -maxSteps_, maxSteps_));
}

WheelSteps WheelAccumulator::add(std::int32_t wheel1, std::int32_t wheel2) {
  // Towards the top / left is a negative step on the portal's axes.
  return {-stepsOf(carryVertical_, wheel1), -stepsOf(carryHorizontal_, wheel2)};
}

}  // namespace korventa::portalinput
