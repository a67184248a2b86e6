#pragma once
// Carries out the supporter's actions: turns each RemoteInput into the ordered list of input events
// and hands them to the platform's poster. One injector serves every remote session of the process.

#include "input/RemoteInput.h"

#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace korventa {

class InputEventPoster;
struct InputEvent;

class RemoteInputInjector {
 public:
  explicit RemoteInputInjector(std::shared_ptr<InputEventPoster> poster);

  // Posts the events of one action, at once and in order. Main thread only.
  void handle(const RemoteInput& input);

  // Size of the shared display in its own units; written by the capture at each start, never reset.
  QSizeF screenSize() const { return screenSize_; }
  void setScreenSize(QSizeF size) { screenSize_ = size; }
  // Where the shared display's top-left corner lies in the poster's coordinates (a second monitor on X11
  // starts right of the first); added to every pointer position. Written with the size, never reset.
  QPointF screenOrigin() const { return screenOrigin_; }
  void setScreenOrigin(QPointF origin) { screenOrigin_ = origin; }

  bool dragging() const { return dragging_; }

  // Whether the person lets the supporter control: while not, every action is dropped. Taking it away
  // in the middle of a drag lets the held button go where the drag last was.
  bool controlAllowed() const { return controlAllowed_; }
  void setControlAllowed(bool allowed);

  // The desktop virtual key code (US ANSI numbering) of a key name, matched exactly.
  static std::optional<std::uint16_t> keyCode(const QString& keyName);
  // The modifier keys a mouse or scroll message holds around its events, in pressing order (command,
  // option, control, shift); none for moves, text and keys (a key carries its modifiers as flags).
  static std::vector<std::uint16_t> heldModifierKeys(const RemoteInput& input);
  // Scroll pixels truncated toward zero to 32 bits; amounts beyond the range are clamped, NaN is 0.
  static std::int32_t truncateScroll(double pixels);

 private:
  void carryOut(const RemoteInput& input);
  void post(const InputEvent& event);
  void typeText(const QString& text);
  void pressKey(const RemoteInput& input);

  std::shared_ptr<InputEventPoster> poster_;
  QSizeF screenSize_{1.0, 1.0};
  QPointF screenOrigin_{0.0, 0.0};
  bool dragging_ = false;
  QPointF dragPoint_;  // where the running drag last was
  bool controlAllowed_ = true;
};

}  // namespace korventa
