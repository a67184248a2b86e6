/*
 * Turns input events into requests on a virtual pointer and a virtual keyboard, and remembers what
 * it has pressed so that it can lift it again. The constructor opens a connection, makes both
 * devices and uploads a keymap; if open() fails, the connection is dropped and later events are
 * ignored. post() first handles what the compositor has sent, so that the layout is current, then
 * passes the event to postByKind with the Impl. Keys go through press() and release(), which both
 * end in sendKey(), where the waits and the modifier mask are kept.
 */
#include "platform/wayland/WlrInputEventPoster.h"

#include "platform/wayland/WlrConnection.h"
#include "platform/wayland/WlrInputMapping.h"
#include "platform/wayland/WlrKeymap.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <QChar>

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korventa {

namespace {

using Clock = std::chrono::steady_clock;
using Type = InputEvent::Type;

constexpr std::uint32_t kKeymapFormatXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1
constexpr double kAxisValuePerStep = 15.0;       // what a mouse wheel notch reports (libinput's degrees)

// One UTF-16 unit or a valid surrogate pair gives one scalar: D83D DE00 becomes U+1F600. Empty
// text, a lone surrogate and a letter followed by a combining mark give nullopt, and typed() skips
// the press.
std::optional<char32_t> scalarOf(const QString& units) {
  if (units.size() == 1 && !units.at(0).isSurrogate()) return units.at(0).unicode();
  if (units.size() == 2 && units.at(0).isHighSurrogate() && units.at(1).isLowSurrogate()) {
    return QChar::surrogateToUcs4(units.at(0), units.at(1));
  }
  return std::nullopt;
}

// An anonymous file holding the keymap text with its terminating NUL; -1 on failure.
int keymapFile(const std::string& text) {
  const int fd = memfd_create("korventa-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const char* data = text.c_str();
  std::size_t left = text.size() + 1;
  // write() may take only part of the text, so the loop goes on from where it stopped. A return of
  // zero counts as failure, else the loop might never end.
  while (left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written <= 0) {
      close(fd);
      return -1;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return fd;
}

// What one press put down, kept so that the release lifts exactly those keys, whatever flags the
// later event carries.
struct HeldKey {
  std::uint32_t key = 0;
  std::vector<std::uint32_t> modifiers;  // pressed before the key, in press order
};

}  // namespace

struct WlrInputEventPoster::Impl {
  Options options;
  std::unique_ptr<WlrConnection> connection;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  WlrWheelSteps wheel;
  WlrKeymap keymap;
  // The keymap generation last sent to the compositor; when keymap.generation() differs, an upload
  // is due before the next typed character.
  std::uint64_t uploadedGeneration = 0;
  int uploads = 0;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> lastKeyAt;
  std::optional<Clock::time_point> lastUploadAt;
  std::optional<Clock::time_point> devicesMadeAt;
  // Bits of the modifiers this keyboard holds down, changed only in sendKey() and sent whole after
  // each modifier key.
  std::uint32_t modifierMask = 0;
  // Holds the extents too, so the same position in a resized layout counts as a new motion.
  std::optional<WlrAbsoluteMotion> lastMotion;
  bool leftHeld = false;
  bool rightHeld = false;
  bool middleHeld = false;
  std::map<std::uint16_t, HeldKey> heldKeys;  // by desktop key code
  std::map<QString, HeldKey> heldTyped;       // by UTF-16 units

  explicit Impl(Options o) : options(o), wheel(o.pixelsPerWheelStep, o.maxWheelStepsPerEvent) {}

  // Lifts everything still held before the devices are destroyed. The connection is a member and
  // outlives this body, so the proxies go before it.
  ~Impl() {
    if (!connection) return;
    if (keyboard) {
      for (const auto& [code, held] : heldKeys) release(held);
      for (const auto& [units, held] : heldTyped) release(held);
      zwp_virtual_keyboard_v1_destroy(keyboard);
    }
    if (pointer) {
      if (leftHeld) button(WlrEvdev::buttonLeft, false);
      if (rightHeld) button(WlrEvdev::buttonRight, false);
      if (middleHeld) button(WlrEvdev::buttonMiddle, false);
      zwlr_virtual_pointer_v1_destroy(pointer);
    }
    connection->sync(1000);  // else the compositor drops the releases with the connection
  }

  // Gives up a connection that lacks something: its devices go with it.
  void discard() {
    // Proxies must be destroyed while their display still exists, hence before the connection is
    // reset.
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    pointer = nullptr;
    keyboard = nullptr;
    connection.reset();
  }

  // On false, whatever was made so far is still in place; the constructor then calls discard() to
  // remove it.
  bool open() {
    connection = WlrConnection::open(nullptr);
    if (!connection) return false;
    if (!connection->seat() || !connection->virtualPointer() || !connection->virtualKeyboard() ||
        connection->outputs().empty()) {
      return false;
    }
    // Bound to no output: absolute motion then spans the whole layout's bounding box (wlroots maps it
    // there), so one pointer reaches every output and the shared area's offset in the layout is its
    // origin (WlrScreenCapture::pointerOrigin).
    pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(connection->virtualPointer(), connection->seat());
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection->virtualKeyboard(),
                                                                       connection->seat());
    if (!uploadKeymap()) return false;
    // A neutral modifier state makes the new keyboard the seat's active one now: the focused client
    // gets its keyboard, focus and our keymap before the first key, which would otherwise be spent on
    // that and lost.
    zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
    // The compositor has made both devices before the first event comes.
    const bool made = wl_display_roundtrip(connection->display()) >= 0;
    // Stamped after the round trip, so deviceSettle counts from when the compositor had handled
    // the requests, not from when they were queued.
    devicesMadeAt = Clock::now();
    return made;
  }

  // Milliseconds since this Impl was made, cut to 32 bits: the value wraps to zero after about
  // 49.7 days.
  std::uint32_t now() const {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  // Sleeps only for what is left of the spacing: with 40 ms wanted and 10 ms gone it sleeps 30 ms.
  // An unset stamp or a spacing of zero returns at once.
  static void waitUntil(const std::optional<Clock::time_point>& since, std::chrono::milliseconds spacing) {
    if (!since || spacing.count() <= 0) return;
    const auto due = *since + spacing;
    if (const auto t = Clock::now(); t < due) std::this_thread::sleep_for(due - t);
  }

  bool uploadKeymap() {
    const int fd = keymapFile(keymap.text());
    if (fd < 0) return false;
    const std::string text = keymap.text();
    // The size counts the NUL that keymapFile() wrote. Both calls of text() give the same string,
    // as no slot changes in between.
    zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(text.size() + 1));
    close(fd);  // the request carries its own copy of the descriptor
    uploadedGeneration = keymap.generation();
    lastUploadAt = Clock::now();
    ++uploads;
    return connection->flush();
  }

  // Each wait counts from its own stamp, so they overlap rather than add up. With the defaults,
  // devices made 30 ms ago and a keymap uploaded 10 ms ago, the first wait sleeps 70 ms and the
  // last finds its 40 ms already over.
  void sendKey(std::uint32_t key, bool pressed) {
    waitUntil(devicesMadeAt, options.deviceSettle);
    waitUntil(lastKeyAt, options.keySpacing);
    waitUntil(lastUploadAt, options.keymapSettle);
    zwp_virtual_keyboard_v1_key(keyboard, now(), key, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                              : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The state follows the key event. Releasing a modifier clears its own bit and leaves the
    // others, so the remaining chord stays in force.
    if (const std::uint32_t bit = WlrKeymap::modifierMaskOf(key)) {
      modifierMask = pressed ? (modifierMask | bit) : (modifierMask & ~bit);
      zwp_virtual_keyboard_v1_modifiers(keyboard, modifierMask, 0, 0, 0);
    }
    lastKeyAt = Clock::now();
  }

  // Modifiers go down before the key, and release() lifts them after it in reverse order, so the
  // key is both struck and let go under the full chord.
  void press(const HeldKey& held) {
    for (std::uint32_t modifier : held.modifiers) sendKey(modifier, true);
    sendKey(held.key, true);
    connection->flush();
  }

  void release(const HeldKey& held) {
    sendKey(held.key, false);
    for (auto it = held.modifiers.rbegin(); it != held.modifiers.rend(); ++it) sendKey(*it, false);
    connection->flush();
  }

  // The keys that bind() must not reassign: a new symbol on a held slot would change what its key
  // stands for while it is down. Modifiers are left out.
  std::set<std::uint32_t> heldKeySet() const {
    std::set<std::uint32_t> keys;
    for (const auto& [code, held] : heldKeys) keys.insert(held.key);
    for (const auto& [units, held] : heldTyped) keys.insert(held.key);
    return keys;
  }

  void button(std::uint32_t code, bool pressed) {
    zwlr_virtual_pointer_v1_button(pointer, now(), code,
                                   pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer);
    connection->flush();
  }

  void moveTo(const WlrAbsoluteMotion& motion) {
    zwlr_virtual_pointer_v1_motion_absolute(pointer, now(), motion.x, motion.y, motion.xExtent, motion.yExtent);
    zwlr_virtual_pointer_v1_frame(pointer);
    lastMotion = motion;
  }

  void mouse(const InputEvent& event) {
    waitUntil(devicesMadeAt, options.deviceSettle);
    const QRect layout = connection->layoutBox();
    const std::optional<WlrAbsoluteMotion> motion = absoluteMotion(event.position, layout.width(), layout.height());
    // A position that cannot be mapped drops the whole event, its button included.
    if (!motion) return;
    const std::optional<WlrButtonAction> action = buttonAction(event.type);
    if (!action || lastMotion != motion) moveTo(*motion);
    if (action) {
      // Recorded so that the destructor can lift a button that is still down.
      if (action->button == WlrEvdev::buttonLeft) leftHeld = action->pressed;
      if (action->button == WlrEvdev::buttonRight) rightHeld = action->pressed;
      if (action->button == WlrEvdev::buttonMiddle) middleHeld = action->pressed;
      button(action->button, action->pressed);
    }
    connection->flush();
  }

  // Steps of -2 send an axis value of -30.0 and a discrete count of -2, closed by a frame of their
  // own. Zero steps send nothing.
  void axis(std::uint32_t which, int steps) {
    if (steps == 0) return;
    const std::uint32_t t = now();
    zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer, t, which, wl_fixed_from_double(steps * kAxisValuePerStep), steps);
    zwlr_virtual_pointer_v1_frame(pointer);
  }

  void scroll(const InputEvent& event) {
    waitUntil(devicesMadeAt, options.deviceSettle);
    axis(WL_POINTER_AXIS_VERTICAL_SCROLL, wheel.vertical(event.wheel1));
    axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, wheel.horizontal(event.wheel2));
    connection->flush();
  }

  void key(const InputEvent& event) {
    if (event.type == Type::keyUp) {
      const auto it = heldKeys.find(event.keyCode);
      // A key up without a recorded press is ignored, so no release is sent for a key that this
      // poster did not press.
      if (it == heldKeys.end()) return;
      release(it->second);
      heldKeys.erase(it);
      return;
    }
    const std::optional<std::uint32_t> key = evdevKeyForKeyCode(event.keyCode);
    if (!key) return;
    // A second key down without a key up between them first lifts the earlier press. Its entry is
    // overwritten below rather than erased.
    if (const auto previous = heldKeys.find(event.keyCode); previous != heldKeys.end()) release(previous->second);
    HeldKey held{*key, modifierKeysFor(event.flags)};
    press(held);
    heldKeys[event.keyCode] = held;
  }

  void typed(const InputEvent& event) {
    if (event.type == Type::keyUp) {
      const auto it = heldTyped.find(event.unicode);
      if (it == heldTyped.end()) return;
      release(it->second);
      heldTyped.erase(it);
      return;
    }
    const std::optional<char32_t> scalar = scalarOf(event.unicode);
    if (!scalar) return;
    // Erased as well as released: heldKeySet() then no longer counts its slot, and an early return
    // below leaves no stale entry.
    if (const auto previous = heldTyped.find(event.unicode); previous != heldTyped.end()) {
      release(previous->second);
      heldTyped.erase(previous);
    }
    std::optional<WlrKeyStroke> stroke = keymap.strokeFor(*scalar);
    if (!stroke) stroke = keymap.bind(*scalar, heldKeySet());
    if (!stroke) return;  // a control character, or every slot held down
    // Comparing generations, instead of asking whether bind() ran, also catches a character that
    // was bound earlier but whose keymap file could not be made.
    if (keymap.generation() != uploadedGeneration && !uploadKeymap()) return;
    keymap.noteUse(stroke->key);
    HeldKey held{stroke->key, {}};
    // A Shift that is already down is not pressed again, so it is not in the list that release()
    // lifts.
    if (stroke->withShift && (modifierMask & WlrModifierMask::shift) == 0) held.modifiers.push_back(WlrEvdev::leftShift);
    press(held);
    heldTyped[event.unicode] = held;
  }
};

WlrInputEventPoster::WlrInputEventPoster() : WlrInputEventPoster(Options{}) {}

WlrInputEventPoster::WlrInputEventPoster(Options options) : impl_(std::make_unique<Impl>(options)) {
  // After a failed open there is no connection, isOpen() stays false and nothing tries again.
  if (!impl_->open()) impl_->discard();
}

WlrInputEventPoster::~WlrInputEventPoster() = default;

bool WlrInputEventPoster::isOpen() const { return impl_->connection && !impl_->connection->failed(); }

QSize WlrInputEventPoster::layoutSize() const {
  if (!isOpen()) return QSize();
  // Takes in output changes that are waiting, so the box is current even when no event has been
  // posted lately.
  impl_->connection->dispatchPending();
  return impl_->connection->layoutBox().size();
}

int WlrInputEventPoster::keymapUploads() const { return impl_->uploads; }

void WlrInputEventPoster::post(const InputEvent& event) {
  if (!isOpen()) return;
  impl_->connection->dispatchPending();
  postByKind(*impl_, event);
}

}  // namespace korventa
