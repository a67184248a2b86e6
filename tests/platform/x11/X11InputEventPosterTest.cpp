// The injector with the X11 poster on a real X server: a test client of its own records what
// arrives and it must match what was sent.
#include "input/RemoteInputInjector.h"
#include "platform/x11/X11InputEventPoster.h"
#include "tests/platform/x11/X11EventRecorder.h"
#include "tests/support/EventLoop.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace korventa {
namespace {

using Kind = RemoteInput::Kind;
using XKind = test::RecordedXEvent::Kind;
using test::RecordedXEvent;
using namespace std::chrono_literals;

// For the pointer kinds, x and y are fractions of the screen size given to the injector, not
// pixels: 0.25, 0.5 on 2560x1440 arrives as 640,720. Values outside 0 to 1 are passed on as they
// are, so that the cases can test the clamping at the edges.
RemoteInput at(Kind kind, double x, double y) {
  RemoteInput r;
  r.kind = kind;
  r.x = x;
  r.y = y;
  return r;
}
// Deltas are in pixels and the sign picks the wheel button: positive dy gives button 4 (up),
// negative dy 5, positive dx 6 (left), negative dx 7.
RemoteInput scrollBy(double dx, double dy) {
  RemoteInput r;
  r.kind = Kind::scroll;
  r.dx = dx;
  r.dy = dy;
  return r;
}
RemoteInput typeText(const QString& text) {
  RemoteInput r;
  r.kind = Kind::text;
  r.text = text;
  return r;
}
// Mind the order of the four flags, since swapping two of them still compiles: command arrives as
// Super (Mod4), option as Alt (Mod1), then control, then shift.
RemoteInput keyPress(const QString& name, bool command = false, bool option = false, bool control = false,
                     bool shift = false) {
  RemoteInput r;
  r.kind = Kind::key;
  r.keyName = name;
  r.command = command;
  r.option = option;
  r.controlKey = control;
  r.shift = shift;
  return r;
}

// Works on its own copy and overwrites only control and shift, so it can wrap the result of at()
// in a case list; command and option stay as they were.
RemoteInput withModifiers(RemoteInput r, bool control, bool shift) {
  r.controlKey = control;
  r.shift = shift;
  return r;
}

// Fields not set here keep their defaults and still count, because the cases compare whole lists
// of events with EXPECT_EQ.
RecordedXEvent motion(int x, int y, unsigned state = 0) {
  RecordedXEvent e;
  e.kind = XKind::motion;
  e.x = x;
  e.y = y;
  e.state = state;
  return e;
}
// X reports the state as it was just before the event. A plain press therefore expects 0 and its
// release expects the button's own mask, such as Button1Mask.
RecordedXEvent button(XKind kind, unsigned number, int x, int y, unsigned state) {
  RecordedXEvent e;
  e.kind = kind;
  e.button = number;
  e.x = x;
  e.y = y;
  e.state = state;
  return e;
}

// Used only in failure messages, one line per event; the kind is printed as the number of its enum
// value.
std::string describe(const std::vector<RecordedXEvent>& events) {
  std::string out;
  for (const RecordedXEvent& e : events) {
    out += "{" + std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.x) + "," +
           std::to_string(e.y) + " b" + std::to_string(e.button) + " s0x" + std::to_string(e.state) +
           " k0x" + std::to_string(e.keysym) + " '" + e.text + "'}\n";
  }
  return out;
}

// Connects a recording client first, then the poster and the injector that drives it. Each test
// gets new objects, but pointer position, lock state and keymap belong to the X server, so a test
// that changes them has to put them back.
class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-xvfb.sh)";
    std::string error;
    // The recorder must be listening before anything is injected, since events sent earlier would
    // never reach it and the counts in the tests would come out short.
    ASSERT_TRUE(recorder_.waitReady(&error)) << error;
    poster_ = std::make_shared<X11InputEventPoster>();
    ASSERT_TRUE(poster_->isOpen());
    injector_ = std::make_unique<RemoteInputInjector>(poster_);
    // The expected coordinates in the tests follow from this size, and the edge cases also need
    // the X screen itself to end at column 2559.
    injector_->setScreenSize(QSizeF(2560, 1440));
    // Park the pointer somewhere known and forget what that produced.
    injector_->handle(at(Kind::move, 0.01, 0.01));
    // 0.01 of 2560 is 25.6, which rounds to 26. The result is not checked: if no such motion turns
    // up, set-up simply goes on after 2 s.
    recorder_.waitFor([](const auto& ev) { return !ev.empty() && ev.back().x == 26; }, 2s);
    recorder_.clear();
  }

  // Sends the inputs, then waits for the recorder to have `count` events of the kinds in `kinds`.
  std::vector<RecordedXEvent> sendAndCollect(const std::vector<RemoteInput>& inputs, std::size_t count,
                                             std::vector<XKind> kinds) {
    // All inputs go out before the first wait, so the order in which they arrive is part of what
    // the tests check.
    for (const RemoteInput& input : inputs) injector_->handle(input);
    // Run over the whole record each time, because the recorder also keeps kinds the caller did
    // not ask for and those must not count towards `count`.
    const auto filtered = [&](const std::vector<RecordedXEvent>& all) {
      std::vector<RecordedXEvent> out;
      for (const RecordedXEvent& e : all) {
        if (std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end()) out.push_back(e);
      }
      return out;
    };
    // A timeout is not reported here; the caller sees a list that is too short and prints it. With
    // a count of 0 this returns at once, and only the pause below can reveal an unwanted event.
    recorder_.waitFor([&](const auto& all) { return filtered(all).size() >= count; }, 5s);
    test::pumpFor(50ms);  // anything beyond the expected count would show up here
    return filtered(recorder_.events());
  }

  // Members are destroyed in reverse order, so the recorder outlives both the injector and the
  // poster.
  test::X11EventRecorder recorder_;
  std::shared_ptr<X11InputEventPoster> poster_;
  std::unique_ptr<RemoteInputInjector> injector_;
};

// The cases share one pointer and run in order. Each starts somewhere other than where the one
// before ended, which is why every expected list begins with a motion; a new case has to keep to
// that.
TEST_F(X11InputTest, PointerPositionsAndButtonsArrive) {
  const std::vector<XKind> pointerKinds{XKind::motion, XKind::buttonPress, XKind::buttonRelease};
  struct Case {
    std::string name;
    std::vector<RemoteInput> inputs;
    std::vector<RecordedXEvent> expected;
  };
  // Expected points are fraction times size, rounded, then held inside the screen: 100.4 and 200.6
  // become 100 and 201, while 1.2 * 2560 = 3072 stops at 2559. A second click at the same place
  // expects no further motion, as in the shift+click and ctrl+right click case.
  const std::vector<Case> cases{
      {"move", {at(Kind::move, 0.25, 0.5)}, {motion(640, 720)}},
      {"click",
       {at(Kind::click, 0.5, 0.5)},
       {motion(1280, 720), button(XKind::buttonPress, 1, 1280, 720, 0),
        button(XKind::buttonRelease, 1, 1280, 720, Button1Mask)}},
      {"right click",
       {at(Kind::rightClick, 0.1, 0.1)},
       {motion(256, 144), button(XKind::buttonPress, 3, 256, 144, 0),
        button(XKind::buttonRelease, 3, 256, 144, Button3Mask)}},
      {"middle click",
       {at(Kind::middleClick, 0.3, 0.3)},
       {motion(768, 432), button(XKind::buttonPress, 2, 768, 432, 0),
        button(XKind::buttonRelease, 2, 768, 432, Button2Mask)}},
      {"shift+click and ctrl+right click carry their modifier",
       {withModifiers(at(Kind::click, 0.4, 0.4), false, true), withModifiers(at(Kind::rightClick, 0.4, 0.4), true, false)},
       {motion(1024, 576, ShiftMask), button(XKind::buttonPress, 1, 1024, 576, ShiftMask),
        button(XKind::buttonRelease, 1, 1024, 576, ShiftMask | Button1Mask),
        button(XKind::buttonPress, 3, 1024, 576, ControlMask),
        button(XKind::buttonRelease, 3, 1024, 576, ControlMask | Button3Mask)}},
      {"double click at the same place",
       {at(Kind::doubleClick, 0.2, 0.2)},
       {motion(512, 288), button(XKind::buttonPress, 1, 512, 288, 0),
        button(XKind::buttonRelease, 1, 512, 288, Button1Mask), button(XKind::buttonPress, 1, 512, 288, 0),
        button(XKind::buttonRelease, 1, 512, 288, Button1Mask)}},
      {"drag moves with button 1 held",
       {at(Kind::dragStart, 0.1, 0.5), at(Kind::dragMove, 0.2, 0.5), at(Kind::dragEnd, 0.3, 0.5)},
       {motion(256, 720), button(XKind::buttonPress, 1, 256, 720, 0), motion(512, 720, Button1Mask),
        motion(768, 720, Button1Mask), button(XKind::buttonRelease, 1, 768, 720, Button1Mask)}},
      {"fractional point is rounded", {at(Kind::move, 100.4 / 2560, 200.6 / 1440)}, {motion(100, 201)}},
      {"beyond the right edge stops at the edge", {at(Kind::move, 1.2, 0.5)}, {motion(2559, 720)}},
      {"far beyond 16-bit coordinates stops at the edges", {at(Kind::move, 1e300, -1e300)}, {motion(2559, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sendAndCollect does not clear the record itself, so without this the events of earlier cases
    // would be counted again.
    recorder_.clear();
    const auto got = sendAndCollect(c.inputs, c.expected.size(), pointerKinds);
    EXPECT_EQ(got, c.expected) << describe(got);
  }
}

// The cases build on each other through the injector's carry and cannot be reordered or run alone.
// 250 gives two clicks and leaves 50; 50 more makes 100, one click; -30 is carried; -80 makes 110,
// one click with 10 left; +90 drops that 10 and stays below 100, so no click.
TEST_F(X11InputTest, PixelScrollBecomesWheelButtonsWithCarriedRemainder) {
  struct Case {
    std::string name;
    RemoteInput input;
    unsigned button;  // 0: no click expected
    int clicks;
  };
  // 100 px make one wheel click; what is left over is carried in the same direction.
  const std::vector<Case> cases{
      {"250 up: two clicks, 50 carried", scrollBy(0, 250), 4, 2},
      {"50 up: the carried 50 complete a click", scrollBy(0, 50), 4, 1},
      {"30 down: not yet a click", scrollBy(0, -30), 0, 0},
      {"80 down: 110 carried, one click", scrollBy(0, -80), 5, 1},
      {"90 up: direction change drops the carry", scrollBy(0, 90), 0, 0},
      {"100 left", scrollBy(100, 0), 6, 1},
      {"100 right", scrollBy(-100, 0), 7, 1},
      {"3.9e9 up: clamped, at most 50 clicks", scrollBy(0, 3.9e9), 4, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.clear();
    // Each click is a press and a release, so the clamped case waits for 100 events. The cases
    // without a click wait for none and rely on the pause in sendAndCollect.
    const auto got = sendAndCollect({c.input}, static_cast<std::size_t>(2 * c.clicks),
                                    {XKind::buttonPress, XKind::buttonRelease});
    // Stops the whole test rather than this case, as the later cases depend on the carry this one
    // should have left.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * c.clicks)) << describe(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, i % 2 == 0 ? XKind::buttonPress : XKind::buttonRelease);
      EXPECT_EQ(got[i].button, c.button);
    }
  }
}

// Sends every name in one go and finds the results by position: key i must give its press at index
// 2i and its release at 2i + 1, so each key is up again before the next goes down.
TEST_F(X11InputTest, EveryKeyNameArrivesAsItsKeysym) {
  const std::vector<std::pair<const char*, unsigned long>> keys{
      {"return", XK_Return}, {"backspace", XK_BackSpace}, {"esc", XK_Escape}, {"tab", XK_Tab},
      {"space", XK_space},   {"up", XK_Up},               {"down", XK_Down},  {"left", XK_Left},
      {"right", XK_Right},   {"delete", XK_Delete},       {"home", XK_Home},  {"end", XK_End},
      {"a", XK_a}, {"b", XK_b}, {"c", XK_c}, {"d", XK_d}, {"e", XK_e}, {"f", XK_f}, {"g", XK_g},
      {"h", XK_h}, {"i", XK_i}, {"j", XK_j}, {"k", XK_k}, {"l", XK_l}, {"m", XK_m}, {"n", XK_n},
      {"o", XK_o}, {"p", XK_p}, {"q", XK_q}, {"r", XK_r}, {"s", XK_s}, {"t", XK_t}, {"u", XK_u},
      {"v", XK_v}, {"w", XK_w}, {"x", XK_x}, {"y", XK_y}, {"z", XK_z},
      {"0", XK_0}, {"1", XK_1}, {"2", XK_2}, {"3", XK_3}, {"4", XK_4}, {"5", XK_5}, {"6", XK_6},
      {"7", XK_7}, {"8", XK_8}, {"9", XK_9},
      {"super", XK_Super_L}, {"print", XK_Print},
      {"f1", XK_F1}, {"f2", XK_F2}, {"f3", XK_F3}, {"f4", XK_F4}, {"f5", XK_F5},   {"f6", XK_F6},
      {"f7", XK_F7}, {"f8", XK_F8}, {"f9", XK_F9}, {"f10", XK_F10}, {"f11", XK_F11}, {"f12", XK_F12},
      {"pageup", XK_Prior}, {"pagedown", XK_Next}, {"insert", XK_Insert}, {"menu", XK_Menu}, {"pause", XK_Pause},
      // The locks twice each, so that they are off again afterwards; their presses change the state.
      {"scrolllock", XK_Scroll_Lock}, {"scrolllock", XK_Scroll_Lock}, {"capslock", XK_Caps_Lock},
      {"capslock", XK_Caps_Lock}, {"numlock", XK_Num_Lock}, {"numlock", XK_Num_Lock}};
  // Guards the table itself: an entry lost in an edit would otherwise go unnoticed, because all
  // later counts derive from its size.
  ASSERT_EQ(keys.size(), 73u);
  // Lock keys are exempt from the check for an empty state: the second capslock press, for
  // example, still carries the LockMask that the first one switched on.
  const auto isLock = [](unsigned long sym) { return sym == XK_Scroll_Lock || sym == XK_Caps_Lock || sym == XK_Num_Lock; };
  std::vector<RemoteInput> inputs;
  for (const auto& [name, sym] : keys) inputs.push_back(keyPress(QString::fromLatin1(name)));
  // Names are case-sensitive; a capital is asked for as "a" with shift. These two come last and
  // are left out of the count, so any event from them makes the list longer than the expected 146
  // and fails the size check.
  inputs.push_back(keyPress("A"));   // not a key name: nothing
  inputs.push_back(keyPress("f13"));  // not a key name: nothing
  const auto got = sendAndCollect(inputs, 2 * keys.size(), {XKind::keyPress, XKind::keyRelease});
  ASSERT_EQ(got.size(), 2 * keys.size()) << describe(got);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].first);
    EXPECT_EQ(got[2 * i].kind, XKind::keyPress);
    EXPECT_EQ(got[2 * i].keysym, keys[i].second);
    if (!isLock(keys[i].second)) {
      // Shows that nothing leaks from one key to the next, for instance that Super is no longer
      // held when print is pressed.
      EXPECT_EQ(got[2 * i].state, 0u);
    }
    EXPECT_EQ(got[2 * i + 1].kind, XKind::keyRelease);
    EXPECT_EQ(got[2 * i + 1].keysym, keys[i].second);
  }
}

// With n modifiers the events must be n modifier presses, the key's press at index n, its release
// at n + 1, then n modifier releases. All four with return is n = 4, ten events in all.
TEST_F(X11InputTest, ModifiersAreHeldAroundTheKey) {
  struct Case {
    std::string name;
    RemoteInput input;
    std::vector<unsigned long> pressedBefore;  // modifier keysyms, in order
    // The keysym as the client reads it with the modifiers applied, so shift+a is XK_A and not
    // XK_a.
    unsigned long keysym;
    unsigned state;  // modifier mask on the key's press
    // What a client's key lookup yields. Control turns a letter into its control character by
    // keeping the low five bits: z is 0x7a and gives 0x1a, t is 0x74 and gives 0x14.
    std::string text;
  };
  const std::vector<Case> cases{
      {"shift+a", keyPress("a", false, false, false, true), {XK_Shift_L}, XK_A, ShiftMask, "A"},
      {"command+option+c", keyPress("c", true, true), {XK_Super_L, XK_Alt_L}, XK_c, Mod4Mask | Mod1Mask, "c"},
      {"control+z", keyPress("z", false, false, true), {XK_Control_L}, XK_z, ControlMask, "\x1a"},
      // The shortcuts the console offers as buttons (the supporter's browser keeps them for itself).
      {"Alt+Tab", keyPress("tab", false, true), {XK_Alt_L}, XK_Tab, Mod1Mask, "\t"},
      {"Ctrl+Alt+T", keyPress("t", false, true, true), {XK_Alt_L, XK_Control_L}, XK_t, Mod1Mask | ControlMask,
       "\x14"},
      {"Ctrl+Alt+Del", keyPress("delete", false, true, true), {XK_Alt_L, XK_Control_L}, XK_Delete,
       Mod1Mask | ControlMask, "\x7f"},
      {"Super", keyPress("super"), {}, XK_Super_L, 0, ""},
      {"Print", keyPress("print"), {}, XK_Print, 0, ""},
      {"all four + return",
       keyPress("return", true, true, true, true),
       {XK_Super_L, XK_Alt_L, XK_Control_L, XK_Shift_L},
       XK_Return,
       Mod4Mask | Mod1Mask | ControlMask | ShiftMask,
       "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.clear();
    const std::size_t n = c.pressedBefore.size();
    const auto got = sendAndCollect({c.input}, 2 * (n + 1), {XKind::keyPress, XKind::keyRelease});
    ASSERT_EQ(got.size(), 2 * (n + 1)) << describe(got);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].kind, XKind::keyPress);
      // Modifiers go down in a fixed order: Super, Alt, Control, Shift.
      EXPECT_EQ(got[i].keysym, c.pressedBefore[i]) << describe(got);
    }
    EXPECT_EQ(got[n].kind, XKind::keyPress);
    EXPECT_EQ(got[n].keysym, c.keysym) << describe(got);
    // Only the four modifiers under test are compared, so a lock that happens to be on does not
    // matter.
    EXPECT_EQ(got[n].state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), c.state);
    EXPECT_EQ(got[n].text, c.text);
    EXPECT_EQ(got[n + 1].kind, XKind::keyRelease);
    // Checks only that the rest are releases; the order in which the modifiers are let go is left
    // open.
    for (std::size_t i = n + 2; i < got.size(); ++i) EXPECT_EQ(got[i].kind, XKind::keyRelease);
  }
  // Nothing stays held: a plain key afterwards has no modifiers.
  recorder_.clear();
  const auto after = sendAndCollect({keyPress("x")}, 2, {XKind::keyPress, XKind::keyRelease});
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].state, 0u);
  EXPECT_EQ(after[0].text, "x");
}

TEST_F(X11InputTest, TypedTextArrivesAsTheSameCharacters) {
  const std::vector<QString> texts{
      QStringLiteral("Hallo, Welt! ~{}|\"?"),  // ASCII, several on the shifted level
      QString::fromUtf8("ä€ß😀"),               // not on a US keymap: bound to spare keycodes
      QString::fromUtf8("Grüße, Jürgen — 5 € ÄÖÜ"),
      QString::fromUtf8("ä😀ä😀"),                // repeated characters reuse their binding
      QString::fromUtf8("e\u0301"),              // a letter and a combining accent: two presses
      QString::fromUtf8("Жж ΩωΣσς"),             // both cases of a letter share one binding
  };
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    recorder_.clear();
    const std::string expected = text.toStdString();
    injector_->handle(typeText(text));
    // Both lengths are UTF-8 bytes, not characters: "ä€ß😀" is 2 + 3 + 2 + 4 = 11. That also avoids
    // counting the emoji as the two units it takes in a QString.
    ASSERT_TRUE(test::waitUntil([&] { return recorder_.typedText().size() >= expected.size(); }, 5s))
        << recorder_.typedText();
    test::pumpFor(50ms);
    EXPECT_EQ(recorder_.typedText(), expected) << describe(recorder_.events());
    // Text carries no modifiers other than the Shift of a shifted level.
    for (const RecordedXEvent& e : recorder_.events()) {
      if (e.kind == XKind::keyPress) {
        // Shift is left out of the mask on purpose, since capitals and characters such as ~ need
        // it.
        EXPECT_EQ(e.state & (ControlMask | Mod1Mask | Mod4Mask), 0u);
      }
    }
  }
}

TEST_F(X11InputTest, TypedTextKeepsItsCaseWhileCapsLockIsOn) {
  // Caps Lock as the person at the machine would have it: locked on the core keyboard.
  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  // The first mask says which modifiers to change, the second what they become: LockMask, LockMask
  // switches Caps Lock on, and LockMask, 0 further down switches it off.
  XkbLockModifiers(keyboard, XkbUseCoreKbd, LockMask, LockMask);
  // Xlib buffers requests. The round trip makes sure the server has locked Caps Lock before the
  // poster, on its own connection, starts typing.
  XSync(keyboard, False);

  // Letters of the keymap and bound ones, both cases, and characters Caps Lock does not touch.
  const QString text = QString::fromUtf8("Hallo Welt 5! äÄ Жж Σσ ßẞ €");
  const std::string expected = text.toStdString();
  injector_->handle(typeText(text));
  // Kept in a variable instead of asserted here: a failed ASSERT leaves the test at once, and Caps
  // Lock would stay on for whatever uses this display next.
  const bool arrived = test::waitUntil([&] { return recorder_.typedText().size() >= expected.size(); }, 5s);
  test::pumpFor(50ms);

  XkbLockModifiers(keyboard, XkbUseCoreKbd, LockMask, 0);
  XSync(keyboard, False);
  XCloseDisplay(keyboard);
  ASSERT_TRUE(arrived) << recorder_.typedText() << describe(recorder_.events());
  EXPECT_EQ(recorder_.typedText(), expected) << describe(recorder_.events());
}

TEST(X11InputPoster, LaggingClientStillGetsTheRightCharacters) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-xvfb.sh)";
  // A client that spends 5 ms on every event, and more distinct characters outside the keymap than
  // there are spare keycodes, so that keycodes are bound again while the client is still behind.
  test::X11EventRecorder slow(5ms);
  std::string error;
  ASSERT_TRUE(slow.waitReady(&error)) << error;
  auto poster = std::make_shared<X11InputEventPoster>();
  ASSERT_TRUE(poster->isOpen());
  RemoteInputInjector injector(poster);
  const QString text = QString::fromUtf8("αβγδεζηθικλμνξοπρστυφχψωабвгдежзийклмнопр");
  // The test proves nothing unless keycodes are bound more than once. The text has 41 distinct
  // letters, each one QString unit, so this holds with up to 20 spare keycodes and fails with 21.
  ASSERT_GT(text.size(), 2 * poster->spareKeycodeCount());
  injector.handle(typeText(text));
  const std::string expected = text.toStdString();
  // The limit is generous because the client's delay adds up: 41 presses and 41 releases at 5 ms
  // each already take about 0.4 s.
  ASSERT_TRUE(test::waitUntil([&] { return slow.typedText().size() >= expected.size(); }, 20s))
      << slow.typedText();
  EXPECT_EQ(slow.typedText(), expected);
}

TEST(X11InputPoster, TemporaryBindingsAreRestored) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-xvfb.sh)";
  // Asks the server for the keymap on every call, so it sees bindings come and go.
  const auto hasKeysym = [](unsigned long sym) {
    const auto syms = test::X11EventRecorder::currentKeysyms();
    return std::find(syms.begin(), syms.end(), sym) != syms.end();
  };
  // Both characters must be missing at the start; if the keymap had them already, finding them
  // later would say nothing about the poster.
  ASSERT_FALSE(hasKeysym(XK_Cyrillic_zhe));
  ASSERT_FALSE(hasKeysym(XK_Greek_omega));
  {
    X11InputEventPoster::Options options;
    options.restoreAfterIdle = 200ms;
    X11InputEventPoster poster(QByteArray(), options);
    // The poster lives on the stack, so the shared pointer gets a deleter that does nothing. It is
    // declared before the injector and therefore outlives it.
    RemoteInputInjector injector(std::shared_ptr<InputEventPoster>(&poster, [](InputEventPoster*) {}));
    injector.handle(typeText(QString::fromUtf8("ж")));
    EXPECT_TRUE(hasKeysym(XK_Cyrillic_zhe));
    // The 3 s are only an upper limit; the binding is due back after 200 ms without typing.
    EXPECT_TRUE(test::waitUntil([&] { return !hasKeysym(XK_Cyrillic_zhe); }, 3s))
        << "binding not given back after the poster went idle";

    // Destroying the poster gives its bindings back at once.
    options.restoreAfterIdle = std::chrono::hours(1);
    // With an hour of idle time, the timer cannot be what removes this binding, so the check at
    // the end can only pass through the poster's destruction.
    auto longLived = std::make_shared<X11InputEventPoster>(QByteArray(), options);
    RemoteInputInjector second(longLived);
    second.handle(typeText(QString::fromUtf8("ω")));
    EXPECT_TRUE(hasKeysym(XK_Greek_omega));
    longLived.reset();
    // The reset above gives up only the test's own reference. Replacing the injector lets go of
    // the other one, which destroys the poster, and the keymap is then checked without any
    // waiting.
    second = RemoteInputInjector(nullptr);
    EXPECT_FALSE(hasKeysym(XK_Greek_omega));
  }
}

// Needs no X server, hence no check for DISPLAY. Pointer, text and scroll inputs must all return
// normally with no connection behind them, and no keycodes are on offer.
TEST(X11InputPoster, UnreachableDisplaySkipsEveryEvent) {
  X11InputEventPoster poster(":4711");
  EXPECT_FALSE(poster.isOpen());
  RemoteInputInjector injector(std::shared_ptr<InputEventPoster>(&poster, [](InputEventPoster*) {}));
  injector.handle(at(Kind::click, 0.5, 0.5));
  injector.handle(typeText(QString::fromUtf8("ж")));
  injector.handle(scrollBy(0, 500));
  EXPECT_EQ(poster.spareKeycodeCount(), 0);
}

TEST(X11InputPoster, HeldButtonIsReleasedWhenThePosterGoes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-xvfb.sh)";
  test::X11EventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.waitReady(&error)) << error;
  auto poster = std::make_shared<X11InputEventPoster>();
  {
    // The injector goes away in the middle of a drag, with no dragEnd sent, while the outer
    // reference keeps the poster alive.
    RemoteInputInjector injector(poster);
    injector.setScreenSize(QSizeF(2560, 1440));
    injector.handle(at(Kind::dragStart, 0.5, 0.5));
    EXPECT_TRUE(injector.dragging());
  }
  // The press has to be seen before the poster is dropped; otherwise a missing release could
  // simply mean that the button never went down.
  ASSERT_TRUE(recorder.waitFor([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const auto& e) { return e.kind == XKind::buttonPress; });
  }));
  // Drops the last reference. A button left down would stay pressed on the server and show up in
  // the state of later pointer events.
  poster.reset();
  EXPECT_TRUE(recorder.waitFor([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(),
                       [](const auto& e) { return e.kind == XKind::buttonRelease && e.button == 1; });
  })) << describe(recorder.events());
}

}  // namespace
}  // namespace korventa
