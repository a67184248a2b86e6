#include "platform/x11/X11InputEventPoster.h"

#include "platform/InputKeys.h"
#include "platform/WheelCarry.h"

#include <QChar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Xlib defines macros (None, Bool, Status, KeyPress, ...) that clash with Qt names: include it last.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace korventa {

namespace {

using Clock = std::chrono::steady_clock;
using Type = InputEvent::Type;

constexpr unsigned kLeftButton = 1;
constexpr unsigned kMiddleButton = 2;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUp = 4;  // towards the top
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

// Desktop virtual key code (US ANSI numbering) -> X keysym.
std::optional<KeySym> keysymForKeyCode(std::uint16_t code) {
  const NamedKey* key = namedKeyForCode(code);
  if (!key) return std::nullopt;
  return key->keysym;
}

// The Unicode scalar carried by one event's UTF-16 units; nullopt for anything else.
std::optional<char32_t> scalarOf(const QString& units) {
  if (units.size() == 1 && !units.at(0).isSurrogate()) return units.at(0).unicode();
  if (units.size() == 2 && units.at(0).isHighSurrogate() && units.at(1).isLowSurrogate()) {
    return QChar::surrogateToUcs4(units.at(0), units.at(1));
  }
  return std::nullopt;
}

// The keysym to bind for a character the keymap lacks. Latin-1 characters use their code point
// (the Unicode form 0x1000000 + code point of those confuses Xutf8LookupString); the rest the
// keysym that libxkbcommon gives, which is the Unicode form or a legacy keysym of the same meaning.
KeySym keysymForScalar(char32_t scalar) {
  if (scalar >= 0x20 && scalar <= 0xFF && scalar != 0x7F) return scalar;
  return xkb_utf32_to_keysym(scalar);
}

bool isKeypadKeysym(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_Equal; }

struct KeyStroke {
  int keycode = 0;
  bool withShift = false;
};

struct HeldKey {
  int keycode = 0;
  std::vector<int> modifiers;  // keycodes pressed before the key, in press order
};

}  // namespace

struct X11InputEventPoster::Impl {
  Options options;
  Display* display = nullptr;
  int minKeycode = 0;
  int maxKeycode = 0;
  int symsPerKeycode = 0;
  std::vector<KeySym> keymap;   // our copy of the core keyboard mapping
  std::vector<int> spareKeycodes;  // keycodes without symbols when the poster was opened
  std::deque<int> spareOrder;   // spare keycodes, least recently bound first
  std::map<int, KeySym> bound;  // spare keycode -> keysym bound by us
  std::optional<Clock::time_point> lastRemap;
  WheelCarry wheelCarry;
  bool leftHeld = false;
  bool rightHeld = false;
  bool middleHeld = false;
  std::map<std::uint16_t, HeldKey> heldKeys;  // by desktop key code
  std::map<QString, HeldKey> heldTyped;       // by UTF-16 units
  QTimer restoreTimer;

  ~Impl() {
    if (!display) return;
    for (const auto& [code, held] : heldKeys) release(held);
    for (const auto& [units, held] : heldTyped) release(held);
    if (leftHeld) XTestFakeButtonEvent(display, kLeftButton, False, CurrentTime);
    if (rightHeld) XTestFakeButtonEvent(display, kRightButton, False, CurrentTime);
    if (middleHeld) XTestFakeButtonEvent(display, kMiddleButton, False, CurrentTime);
    restore();
    XSync(display, False);
    XCloseDisplay(display);
  }

  bool open(const QByteArray& name) {
    display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
      XCloseDisplay(display);
      display = nullptr;
      return false;
    }
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    reloadKeymap();
    for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
      bool empty = true;
      for (int col = 0; col < symsPerKeycode; ++col) empty = empty && symAt(kc, col) == NoSymbol;
      if (empty) spareKeycodes.push_back(kc);
    }
    spareOrder.assign(spareKeycodes.begin(), spareKeycodes.end());
    return true;
  }

  void reloadKeymap() {
    const int count = maxKeycode - minKeycode + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &per);
    if (!syms) return;
    symsPerKeycode = per;
    keymap.assign(syms, syms + static_cast<std::size_t>(count) * per);
    XFree(syms);
    // A binding of ours that someone else has replaced is no longer ours.
    for (auto it = bound.begin(); it != bound.end();) {
      it = symAt(it->first, 0) == it->second ? std::next(it) : bound.erase(it);
    }
  }

  // Handles what the server sent us: a keyboard mapping change (ours or anyone's) is re-read.
  void drainEvents() {
    bool mappingChanged = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) mappingChanged = true;
    }
    if (mappingChanged) reloadKeymap();
  }

  KeySym symAt(int keycode, int col) const {
    if (keycode < minKeycode || keycode > maxKeycode || col >= symsPerKeycode) return NoSymbol;
    return keymap[static_cast<std::size_t>(keycode - minKeycode) * symsPerKeycode + col];
  }

  // The symbol a key gives on level 0 (plain) or 1 (with Shift) of the first group.
  KeySym levelSym(int keycode, int level) const {
    const KeySym plain = symAt(keycode, 0);
    if (level == 0) return plain;
    const KeySym shifted = symAt(keycode, 1);
    if (shifted != NoSymbol) return shifted;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(plain, &lower, &upper);
    return upper;  // a single-symbol key gives its upper case with Shift (or itself)
  }

  template <typename Match>
  std::optional<KeyStroke> findStroke(Match matches) const {
    for (int level = 0; level < 2; ++level) {
      for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
        const KeySym sym = levelSym(kc, level);
        if (sym != NoSymbol && matches(sym)) return KeyStroke{kc, level == 1};
      }
    }
    return std::nullopt;
  }

  std::optional<KeyStroke> strokeForKeysym(KeySym wanted) const {
    return findStroke([wanted](KeySym sym) { return sym == wanted; });
  }

  std::optional<KeyStroke> strokeForScalar(char32_t scalar) const {
    return findStroke([scalar](KeySym sym) {
      // Keypad keys depend on NumLock rather than Shift: never type text with them.
      return !isKeypadKeysym(sym) && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == scalar;
    });
  }

  // Binds a spare keycode to `plain` (level 0) and `shifted` (level 1); nullopt when none is free.
  std::optional<KeyStroke> bindSpare(KeySym plain, KeySym shifted) {
    for (auto it = spareOrder.begin(); it != spareOrder.end(); ++it) {
      const int kc = *it;
      const bool free = bound.count(kc) > 0 || (symAt(kc, 0) == NoSymbol && symAt(kc, 1) == NoSymbol);
      if (!free) continue;  // someone else has put symbols on it since
      spareOrder.erase(it);
      spareOrder.push_back(kc);

      // Space the mapping changes: a client that is still handling the previous change when the
      // next one comes can miss it and read the new keycode as having no symbol (see the header).
      if (lastRemap) {
        const auto due = *lastRemap + options.remapSpacing;
        if (const auto now = Clock::now(); now < due) std::this_thread::sleep_for(due - now);
      }
      std::vector<KeySym> syms(static_cast<std::size_t>(symsPerKeycode), NoSymbol);
      syms[0] = plain;
      if (symsPerKeycode > 1) syms[1] = shifted;
      XChangeKeyboardMapping(display, kc, symsPerKeycode, syms.data(), 1);
      XSync(display, False);
      lastRemap = Clock::now();
      std::copy(syms.begin(), syms.end(),
                keymap.begin() + static_cast<std::ptrdiff_t>(kc - minKeycode) * symsPerKeycode);
      bound[kc] = plain;
      return KeyStroke{kc, false};
    }
    return std::nullopt;
  }

  void scheduleRestore() {
    if (options.restoreAfterIdle.count() >= 0) restoreTimer.start(options.restoreAfterIdle);
  }

  void restore() {
    if (bound.empty()) return;
    std::vector<KeySym> empty(static_cast<std::size_t>(symsPerKeycode), NoSymbol);
    for (const auto& [kc, sym] : bound) {
      XChangeKeyboardMapping(display, kc, symsPerKeycode, empty.data(), 1);
      std::copy(empty.begin(), empty.end(),
                keymap.begin() + static_cast<std::ptrdiff_t>(kc - minKeycode) * symsPerKeycode);
    }
    XSync(display, False);
    lastRemap = Clock::now();
    bound.clear();
  }

  // Keeps a bound spare keycode that is pressed again at the back of the reuse order.
  void noteUse(int keycode) {
    if (bound.count(keycode) == 0) return;
    spareOrder.erase(std::find(spareOrder.begin(), spareOrder.end(), keycode));
    spareOrder.push_back(keycode);
  }

  int modifierKeycode(KeySym sym) const {
    const std::optional<KeyStroke> stroke = strokeForKeysym(sym);
    return stroke && !stroke->withShift ? stroke->keycode : 0;
  }

  void pressKey(int keycode, bool down) {
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
  }

  void press(const HeldKey& held) {
    for (int modifier : held.modifiers) pressKey(modifier, true);
    pressKey(held.keycode, true);
    XFlush(display);
  }

  void release(const HeldKey& held) {
    pressKey(held.keycode, false);
    for (auto it = held.modifiers.rbegin(); it != held.modifiers.rend(); ++it) pressKey(*it, false);
    XFlush(display);
  }

  // X coordinates travel as 16-bit numbers; the server keeps the pointer on the screen anyway.
  static int coordinate(double v) { return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

  void moveTo(QPointF p) { XTestFakeMotionEvent(display, -1, coordinate(p.x()), coordinate(p.y()), CurrentTime); }

  bool pointerIsAt(int x, int y) const {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    return XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX,
                         &winY, &mask) &&
           rootX == x && rootY == y;
  }

  void mouse(const InputEvent& event) {
    if (std::isnan(event.position.x()) || std::isnan(event.position.y())) return;
    // A motion to where the pointer already is still reaches clients as a motion event: a button
    // event moves the pointer only when it is somewhere else.
    const bool isButton = event.type != Type::mouseMoved && event.type != Type::leftMouseDragged;
    if (!isButton || !pointerIsAt(coordinate(event.position.x()), coordinate(event.position.y()))) {
      moveTo(event.position);
    }
    switch (event.type) {
      case Type::leftMouseDown:
        XTestFakeButtonEvent(display, kLeftButton, True, CurrentTime);
        leftHeld = true;
        break;
      case Type::leftMouseUp:
        XTestFakeButtonEvent(display, kLeftButton, False, CurrentTime);
        leftHeld = false;
        break;
      case Type::rightMouseDown:
        XTestFakeButtonEvent(display, kRightButton, True, CurrentTime);
        rightHeld = true;
        break;
      case Type::rightMouseUp:
        XTestFakeButtonEvent(display, kRightButton, False, CurrentTime);
        rightHeld = false;
        break;
      case Type::middleMouseDown:
        XTestFakeButtonEvent(display, kMiddleButton, True, CurrentTime);
        middleHeld = true;
        break;
      case Type::middleMouseUp:
        XTestFakeButtonEvent(display, kMiddleButton, False, CurrentTime);
        middleHeld = false;
        break;
      default:
        break;  // moved or dragged: the motion is all
    }
    XFlush(display);
  }

  void click(unsigned button, int times) {
    for (int i = 0; i < times; ++i) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
  }

  void wheel(int steps, unsigned positiveButton, unsigned negativeButton) {
    click(steps > 0 ? positiveButton : negativeButton, steps < 0 ? -steps : steps);
  }

  void scroll(const InputEvent& event) {
    wheel(wheelCarry.vertical(event.wheel1), kWheelUp, kWheelDown);
    wheel(wheelCarry.horizontal(event.wheel2), kWheelLeft, kWheelRight);
    XFlush(display);
  }

  void key(const InputEvent& event) {
    if (event.type == Type::keyUp) {
      const auto it = heldKeys.find(event.keyCode);
      if (it == heldKeys.end()) return;
      release(it->second);
      heldKeys.erase(it);
      return;
    }
    const std::optional<KeySym> sym = keysymForKeyCode(event.keyCode);
    if (!sym) return;
    std::optional<KeyStroke> stroke = strokeForKeysym(*sym);
    if (!stroke) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(*sym, &lower, &upper);
      stroke = bindSpare(*sym, upper);
      if (!stroke) return;
      scheduleRestore();
    }
    HeldKey held;
    held.keycode = stroke->keycode;
    bool shiftHeld = false;
    for (const std::uint16_t modifier : modifierKeyCodesFor(event.flags)) {
      if (const int kc = modifierKeycode(*keysymForKeyCode(modifier))) {
        held.modifiers.push_back(kc);
        shiftHeld = shiftHeld || modifier == ModifierKeyCodes::shift;
      }
    }
    // A key that this layout has only on its shifted level (digits on some layouts) needs Shift.
    if (stroke->withShift && !shiftHeld) {
      if (const int kc = modifierKeycode(XK_Shift_L)) held.modifiers.push_back(kc);
    }
    if (const auto previous = heldKeys.find(event.keyCode); previous != heldKeys.end()) {
      release(previous->second);
    }
    noteUse(held.keycode);
    press(held);
    heldKeys[event.keyCode] = held;
  }

  bool capsLocked() const {
    XkbStateRec state{};
    return XkbGetState(display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
  }

  // Whether the key's type (first group) takes Lock into account, as letter keys' types do: there Lock
  // selects the upper-case level and Shift with Lock the plain one. On other keys a client applies Caps
  // Lock itself by converting the symbol, which no choice of Shift undoes.
  bool lockChoosesLevel(int keycode) const {
    XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return false;
    bool chooses = false;
    if (keycode >= xkb->min_key_code && keycode <= xkb->max_key_code && XkbKeyNumGroups(xkb, keycode) > 0) {
      chooses = (XkbKeyKeyType(xkb, keycode, 0)->mods.mask & LockMask) != 0;
    }
    XkbFreeKeyboard(xkb, 0, True);
    return chooses;
  }

  // The keysyms of the lower and upper case of a letter, or nullopt for a character without exactly
  // two cases. Unicode's case pairs, not XConvertCase: Xlib gives the capitals of ß and ÿ as raw code
  // points (0x1e9e, 0x178), which are no keysyms for them.
  static std::optional<std::pair<KeySym, KeySym>> caseOf(char32_t scalar) {
    const char32_t lower = QChar::toLower(scalar);
    const char32_t upper = QChar::toUpper(scalar);
    if (lower == upper || (scalar != lower && scalar != upper)) return std::nullopt;
    if (QChar::toUpper(lower) != upper || QChar::toLower(upper) != lower) return std::nullopt;
    const KeySym lowerSym = keysymForScalar(lower);
    const KeySym upperSym = keysymForScalar(upper);
    if (lowerSym == NoSymbol || upperSym == NoSymbol) return std::nullopt;
    return std::pair{lowerSym, upperSym};
  }

  void typed(const InputEvent& event) {
    if (event.type == Type::keyUp) {
      const auto it = heldTyped.find(event.unicode);
      if (it == heldTyped.end()) return;
      release(it->second);
      heldTyped.erase(it);
      if (!bound.empty()) scheduleRestore();
      return;
    }
    const std::optional<char32_t> scalar = scalarOf(event.unicode);
    if (!scalar) return;
    const auto cases = caseOf(*scalar);
    std::optional<KeyStroke> stroke = strokeForScalar(*scalar);
    if (!stroke) {
      const KeySym sym = keysymForScalar(*scalar);
      if (sym == NoSymbol) return;  // a control character without a key
      // A cased letter is bound together with its other case (upper case on the shifted level),
      // so that text in another script needs half as many bindings.
      if (cases) {
        stroke = bindSpare(cases->first, cases->second);
        if (stroke) stroke->withShift = sym == cases->second;
      } else {
        stroke = bindSpare(sym, sym);
      }
      if (!stroke) return;
    }
    // With Caps Lock on, a cased letter comes out in its other case unless Shift is turned round too
    // (Shift and Lock together give the plain level on letter keys).
    if (cases && capsLocked() && lockChoosesLevel(stroke->keycode)) stroke->withShift = !stroke->withShift;
    HeldKey held;
    held.keycode = stroke->keycode;
    if (stroke->withShift) {
      const int shift = modifierKeycode(XK_Shift_L);
      if (!shift) return;
      held.modifiers.push_back(shift);
    }
    if (const auto previous = heldTyped.find(event.unicode); previous != heldTyped.end()) {
      release(previous->second);
    }
    noteUse(held.keycode);
    press(held);
    heldTyped[event.unicode] = held;
    if (!bound.empty()) scheduleRestore();
  }
};

X11InputEventPoster::X11InputEventPoster(const QByteArray& displayName)
    : X11InputEventPoster(displayName, Options{}) {}

X11InputEventPoster::X11InputEventPoster(const QByteArray& displayName, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->wheelCarry = WheelCarry(options.pixelsPerWheelStep, options.maxWheelStepsPerEvent);
  impl_->restoreTimer.setSingleShot(true);
  Impl* impl = impl_.get();
  QObject::connect(&impl_->restoreTimer, &QTimer::timeout, [impl] {
    if (!impl->display) return;
    // Wait while any typed key is still down.
    if (!impl->heldTyped.empty() || !impl->heldKeys.empty()) {
      impl->scheduleRestore();
      return;
    }
    impl->drainEvents();
    impl->restore();
  });
  impl_->open(displayName);
}

X11InputEventPoster::~X11InputEventPoster() = default;

bool X11InputEventPoster::isOpen() const { return impl_->display != nullptr; }

int X11InputEventPoster::spareKeycodeCount() const { return static_cast<int>(impl_->spareKeycodes.size()); }

void X11InputEventPoster::restoreKeymap() {
  if (!impl_->display) return;
  impl_->drainEvents();
  impl_->restore();
}

void X11InputEventPoster::post(const InputEvent& event) {
  if (!impl_->display) return;
  impl_->drainEvents();
  postByKind(*impl_, event);
}

}  // namespace korventa
