#include "platform/wayland/WlrInputMapping.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace korventa {

std::optional<WlrAbsoluteMotion> absoluteMotion(QPointF position, int outputWidth, int outputHeight) {
  if (std::isnan(position.x()) || std::isnan(position.y()) || outputWidth <= 0 || outputHeight <= 0) {
    return std::nullopt;
  }
  const auto scaled = [](double v, int size) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, static_cast<double>(size)) * kSubpixelSteps));
  };
  return WlrAbsoluteMotion{scaled(position.x(), outputWidth), scaled(position.y(), outputHeight),
                           static_cast<std::uint32_t>(outputWidth) * kSubpixelSteps,
                           static_cast<std::uint32_t>(outputHeight) * kSubpixelSteps};
}

std::optional<WlrButtonAction> buttonAction(InputEvent::Type type) {
  using Type = InputEvent::Type;
  switch (type) {
    case Type::leftMouseDown: return WlrButtonAction{WlrEvdev::buttonLeft, true};
    case Type::leftMouseUp: return WlrButtonAction{WlrEvdev::buttonLeft, false};
    case Type::rightMouseDown: return WlrButtonAction{WlrEvdev::buttonRight, true};
    case Type::rightMouseUp: return WlrButtonAction{WlrEvdev::buttonRight, false};
    case Type::middleMouseDown: return WlrButtonAction{WlrEvdev::buttonMiddle, true};
    case Type::middleMouseUp: return WlrButtonAction{WlrEvdev::buttonMiddle, false};
    default: return std::nullopt;
  }
}

WlrWheelSteps::WlrWheelSteps(int pixelsPerStep, int maxStepsPerEvent)
    : pixelsPerStep_(std::max(1, pixelsPerStep)), maxStepsPerEvent_(std::max(0, maxStepsPerEvent)) {}

int WlrWheelSteps::steps(std::int64_t& carry, std::int32_t pixels) const {
  if (pixels == 0) return 0;
  if ((carry > 0 && pixels < 0) || (carry < 0 && pixels > 0)) carry = 0;
  carry += pixels;
  const std::int64_t whole = carry / pixelsPerStep_;  // toward zero
  carry -= whole * pixelsPerStep_;
  const std::int64_t limited = std::clamp<std::int64_t>(whole, -maxStepsPerEvent_, maxStepsPerEvent_);
  return static_cast<int>(-limited);  // towards the top/left is up/left: negative on Wayland's axes
}

std::optional<std::uint32_t> evdevKeyForKeyCode(std::uint16_t keyCode) {
  // Desktop virtual key code (US ANSI) -> Linux evdev key code (linux/input-event-codes.h).
  static const std::map<std::uint16_t, std::uint32_t> table{
      {36, 28 /*ENTER*/},  {51, 14 /*BACKSPACE*/}, {53, 1 /*ESC*/},    {48, 15 /*TAB*/},
      {49, 57 /*SPACE*/},  {126, 103 /*UP*/},      {125, 108 /*DOWN*/}, {123, 105 /*LEFT*/},
      {124, 106 /*RIGHT*/}, {117, 111 /*DELETE*/}, {115, 102 /*HOME*/}, {119, 107 /*END*/},
      {0, 30 /*A*/},  {11, 48 /*B*/}, {8, 46 /*C*/},  {2, 32 /*D*/},  {14, 18 /*E*/}, {3, 33 /*F*/},
      {5, 34 /*G*/},  {4, 35 /*H*/},  {34, 23 /*I*/}, {38, 36 /*J*/}, {40, 37 /*K*/}, {37, 38 /*L*/},
      {46, 50 /*M*/}, {45, 49 /*N*/}, {31, 24 /*O*/}, {35, 25 /*P*/}, {12, 16 /*Q*/}, {15, 19 /*R*/},
      {1, 31 /*S*/},  {17, 20 /*T*/}, {32, 22 /*U*/}, {9, 47 /*V*/},  {13, 17 /*W*/}, {7, 45 /*X*/},
      {16, 21 /*Y*/}, {6, 44 /*Z*/},
      {29, 11 /*0*/}, {18, 2 /*1*/},  {19, 3 /*2*/},  {20, 4 /*3*/},  {21, 5 /*4*/},  {23, 6 /*5*/},
      {22, 7 /*6*/},  {26, 8 /*7*/},  {28, 9 /*8*/},  {25, 10 /*9*/},
      // the shortcut keys a supporter's browser keeps for itself
      {55, 125 /*LEFTMETA*/}, {105, 99 /*SYSRQ*/},
      {122, 59 /*F1*/}, {120, 60 /*F2*/}, {99, 61 /*F3*/},  {118, 62 /*F4*/},  {96, 63 /*F5*/},  {97, 64 /*F6*/},
      {98, 65 /*F7*/},  {100, 66 /*F8*/}, {101, 67 /*F9*/}, {109, 68 /*F10*/}, {103, 87 /*F11*/}, {111, 88 /*F12*/},
      // the rest of a PC keyboard's named keys
      {116, 104 /*PAGEUP*/}, {121, 109 /*PAGEDOWN*/}, {114, 110 /*INSERT*/}, {110, 127 /*COMPOSE (Menu)*/},
      {113, 119 /*PAUSE*/},  {107, 70 /*SCROLLLOCK*/}, {57, 58 /*CAPSLOCK*/}, {71, 69 /*NUMLOCK*/},
      // the modifiers held around a mouse action
      {56, 42 /*LEFTSHIFT*/}, {58, 56 /*LEFTALT*/}, {59, 29 /*LEFTCTRL*/},
  };
  const auto it = table.find(keyCode);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint32_t> modifierKeysFor(std::uint64_t flags) {
  std::vector<std::uint32_t> keys;
  if (flags & InputFlags::command) keys.push_back(WlrEvdev::leftMeta);
  if (flags & InputFlags::option) keys.push_back(WlrEvdev::leftAlt);
  if (flags & InputFlags::control) keys.push_back(WlrEvdev::leftControl);
  if (flags & InputFlags::shift) keys.push_back(WlrEvdev::leftShift);
  return keys;
}

}  // namespace korventa
