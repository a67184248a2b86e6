// The injector's event sequences for every kind of action, against a recording poster.
#include "input/RemoteInputInjector.h"

#include "platform/InputEventPoster.h"
#include "tests/support/RecordingInputEventPoster.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korventa {
namespace {

using Kind = RemoteInput::Kind;
using Type = InputEvent::Type;

// Sets nothing but the kind and position; the rest keeps the RemoteInput defaults. x and y are
// fractions of the screen, so 0.25 on a screen 2560 wide means 640, and they may lie outside 0 to
// 1.
RemoteInput at(Kind kind, double x, double y) {
  RemoteInput r;
  r.kind = kind;
  r.x = x;
  r.y = y;
  return r;
}
// Takes the horizontal amount first, whereas InputEvent::scroll in the expected lists takes the
// vertical one first: scroll(3.9, -2.7) is matched by InputEvent::scroll(-2, 3).
RemoteInput scroll(double dx, double dy) {
  RemoteInput r;
  r.kind = Kind::scroll;
  r.dx = dx;
  r.dy = dy;
  r.x = 0.3;  // unused by a scroll
  return r;
}
// Optional, so that a message with no text can be told from one with empty text; the table covers
// both.
RemoteInput text(std::optional<QString> t) {
  RemoteInput r;
  r.kind = Kind::text;
  r.text = std::move(t);
  return r;
}
// The name goes in unchecked, so a row can pass "A", "f13" or nullopt and show that the injector
// itself turns it down. The flags are expected as a mask on the key's own events, not as separate
// key presses.
RemoteInput key(std::optional<QString> name, bool command = false, bool option = false,
                bool control = false, bool shift = false) {
  RemoteInput r;
  r.kind = Kind::key;
  r.keyName = std::move(name);
  r.command = command;
  r.option = option;
  r.controlKey = control;
  r.shift = shift;
  return r;
}

// Adds modifiers to an input built by another helper. It overwrites all four flags of its copy, so
// any set earlier are lost.
RemoteInput held(RemoteInput r, bool command, bool option, bool control = false, bool shift = false) {
  r.command = command;
  r.option = option;
  r.controlKey = control;
  r.shift = shift;
  return r;
}

// A click state of 0 is what moves, drags and single clicks are expected to carry; the doubleClick
// row passes 2.
InputEvent mouse(Type t, double x, double y, int clickState = 0) {
  return InputEvent::mouse(t, QPointF(x, y), clickState);
}
InputEvent typed(Type t, const QString& units) { return InputEvent::typed(t, units); }
InputEvent keyEv(Type t, std::uint16_t code, std::uint64_t flags) { return InputEvent::key(t, code, flags); }

// One row of the table: the inputs go to a single injector in order, so drag state carries from
// one to the next, and expected lists what all of them together post.
struct SequenceCase {
  std::string name;
  QSizeF screenSize;
  std::vector<RemoteInput> inputs;
  std::vector<InputEvent> expected;
  // Can be left out by a row that ends with no drag open; a dragStart with no dragEnd after it
  // needs true here.
  bool draggingAfter = false;
};

// On a 1 by 1 screen a fraction is its own point, so the click at 0.5, 0.5 is expected exactly
// there, not rounded to a whole pixel.
const QSizeF kUnit(1.0, 1.0);
const QSizeF kWide(2560, 1440);
// Scroll amounts past the 32-bit range must stop at these limits: 3e9 gives kMax and -1e12 gives
// kMin. C++ leaves the conversion of an out-of-range double to an integer undefined, so clamping
// has to come before it.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Masks in the key rows add up bit by bit: shift 0x20000, control 0x40000 and command with option
// 0x180000 make 0x1E0000 for all four. In the full drag row a plain move stays a mouseMoved and
// leaves the drag open, so the dragMove after it is still a leftMouseDragged.
std::vector<SequenceCase> sequenceCases() {
  const QString emoji = QString::fromUtf8("😀");  // U+1F600, a surrogate pair
  // Written as a plain e followed by the combining accent U+0301. The single precomposed character
  // would be one scalar and give one pair, and the row would no longer show the split.
  const QString eAcute = QString::fromUtf8("e\u0301");
  return {
      // Pointer placement.
      {"click before any capture lands near the top-left", kUnit, {at(Kind::click, 0.5, 0.5)},
       {mouse(Type::leftMouseDown, 0.5, 0.5), mouse(Type::leftMouseUp, 0.5, 0.5)}},
      {"move on 2560x1440", kWide, {at(Kind::move, 0.25, 0.5)}, {mouse(Type::mouseMoved, 640, 720)}},
      {"move beyond the right edge is not clamped", kWide, {at(Kind::move, 1.2, 0.5)},
       {mouse(Type::mouseMoved, 3072, 720)}},
      {"negative fraction gives a negative point", kWide, {at(Kind::move, -0.1, 0.0)},
       {mouse(Type::mouseMoved, -256, 0)}},
      {"rightClick uses the right button", kWide, {at(Kind::rightClick, 0.5, 0.25)},
       {mouse(Type::rightMouseDown, 1280, 360), mouse(Type::rightMouseUp, 1280, 360)}},
      {"doubleClick: four events all with click state 2", kWide, {at(Kind::doubleClick, 0.1, 0.1)},
       {mouse(Type::leftMouseDown, 256, 144, 2), mouse(Type::leftMouseUp, 256, 144, 2),
        mouse(Type::leftMouseDown, 256, 144, 2), mouse(Type::leftMouseUp, 256, 144, 2)}},

      // Drag state.
      {"dragMove without dragStart is a plain move", kWide, {at(Kind::dragMove, 0.5, 0.5)},
       {mouse(Type::mouseMoved, 1280, 720)}},
      {"full drag", kWide,
       {at(Kind::dragStart, 0.0, 0.0), at(Kind::dragMove, 0.5, 0.5), at(Kind::move, 0.6, 0.5),
        at(Kind::dragMove, 0.75, 0.5), at(Kind::dragEnd, 1.0, 1.0), at(Kind::dragMove, 0.5, 0.5)},
       {mouse(Type::leftMouseDown, 0, 0), mouse(Type::leftMouseDragged, 1280, 720),
        mouse(Type::mouseMoved, 1536, 720), mouse(Type::leftMouseDragged, 1920, 720),
        mouse(Type::leftMouseUp, 2560, 1440), mouse(Type::mouseMoved, 1280, 720)}},
      {"dragEnd without a drag still releases", kWide, {at(Kind::dragEnd, 0.5, 0.5)},
       {mouse(Type::leftMouseUp, 1280, 720)}},
      {"drag left open stays open", kWide, {at(Kind::dragStart, 0.5, 0.5), at(Kind::click, 0.5, 0.5)},
       {mouse(Type::leftMouseDown, 1280, 720), mouse(Type::leftMouseDown, 1280, 720),
        mouse(Type::leftMouseUp, 1280, 720)},
       true},

      // Scroll: wheel 1 = dy, wheel 2 = dx, truncated toward zero, clamped to 32 bits.
      {"scroll truncates toward zero", kWide, {scroll(3.9, -2.7)}, {InputEvent::scroll(-2, 3)}},
      {"scroll below one pixel is zero", kWide, {scroll(0.4, 0.4)}, {InputEvent::scroll(0, 0)}},
      {"scroll keeps sign and size", kWide, {scroll(-120, 240)}, {InputEvent::scroll(240, -120)}},
      {"scroll beyond 32 bits is clamped", kWide, {scroll(-1e12, 3e9)}, {InputEvent::scroll(kMax, kMin)}},
      {"scroll at the exact limits", kWide, {scroll(-2147483648.0, 2147483647.9)},
       {InputEvent::scroll(kMax, kMin)}},
      {"scroll of infinities is clamped", kWide,
       {scroll(std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity())},
       {InputEvent::scroll(kMin, kMax)}},

      // Text: one pair per scalar, key code 0, no flags.
      {"two letters", kWide, {text(QStringLiteral("ab"))},
       {typed(Type::keyDown, "a"), typed(Type::keyUp, "a"), typed(Type::keyDown, "b"),
        typed(Type::keyUp, "b")}},
      {"emoji outside the BMP is one pair of two units", kWide, {text(emoji)},
       {typed(Type::keyDown, emoji), typed(Type::keyUp, emoji)}},
      {"combining accent is a second pair", kWide, {text(eAcute)},
       {typed(Type::keyDown, "e"), typed(Type::keyUp, "e"), typed(Type::keyDown, QString(QChar(0x301))),
        typed(Type::keyUp, QString(QChar(0x301)))}},
      {"lone surrogate becomes U+FFFD", kWide, {text(QString(QChar(0xD83D)) + "x")},
       {typed(Type::keyDown, QString(QChar(0xFFFD))), typed(Type::keyUp, QString(QChar(0xFFFD))),
        typed(Type::keyDown, "x"), typed(Type::keyUp, "x")}},
      {"absent text posts nothing", kWide, {text(std::nullopt)}, {}},
      {"empty text posts nothing", kWide, {text(QString())}, {}},
      {"text ignores the modifiers", kWide,
       {[] {
         // text() has no modifier arguments, so the flags are set afterwards. No Shift or Command
         // press is expected around the typed pair, unlike a click with the same flags.
         RemoteInput r = text(QStringLiteral("q"));
         r.command = r.shift = true;
         return r;
       }()},
       {typed(Type::keyDown, "q"), typed(Type::keyUp, "q")}},

      // Keys and modifier masks.
      {"a with shift", kWide, {key("a", false, false, false, true)},
       {keyEv(Type::keyDown, 0, 0x20000), keyEv(Type::keyUp, 0, 0x20000)}},
      {"c with command and option", kWide, {key("c", true, true)},
       {keyEv(Type::keyDown, 8, 0x180000), keyEv(Type::keyUp, 8, 0x180000)}},
      {"all four modifiers", kWide, {key("return", true, true, true, true)},
       {keyEv(Type::keyDown, 36, 0x1E0000), keyEv(Type::keyUp, 36, 0x1E0000)}},
      {"control alone", kWide, {key("z", false, false, true)},
       {keyEv(Type::keyDown, 6, 0x40000), keyEv(Type::keyUp, 6, 0x40000)}},
      {"upper-case name posts nothing", kWide, {key("A")}, {}},
      {"unknown name posts nothing", kWide, {key("f13")}, {}},
      {"absent name posts nothing", kWide, {key(std::nullopt, true)}, {}},
      // Modifiers held with mouse actions: pressed as keys of their own around the action, in the order
      // command, option, control, shift, released in reverse.
      {"shift+click holds Shift around the click", kWide, {held(at(Kind::click, 0.5, 0.5), false, false, false, true)},
       {keyEv(Type::keyDown, 56, 0), mouse(Type::leftMouseDown, 1280, 720), mouse(Type::leftMouseUp, 1280, 720),
        keyEv(Type::keyUp, 56, 0)}},
      {"command and shift with a right click", kWide, {held(at(Kind::rightClick, 0, 0), true, false, false, true)},
       {keyEv(Type::keyDown, 55, 0), keyEv(Type::keyDown, 56, 0), mouse(Type::rightMouseDown, 0, 0),
        mouse(Type::rightMouseUp, 0, 0), keyEv(Type::keyUp, 56, 0), keyEv(Type::keyUp, 55, 0)}},
      {"ctrl+wheel holds Control around the scroll", kWide, {held(scroll(0, -120), false, false, true)},
       {keyEv(Type::keyDown, 59, 0), InputEvent::scroll(-120, 0), keyEv(Type::keyUp, 59, 0)}},
      {"alt at the start and the end of a drag, not on its moves", kWide,
       {held(at(Kind::dragStart, 0, 0), false, true), held(at(Kind::dragMove, 0.5, 0.5), false, true),
        held(at(Kind::move, 0.5, 0.5), false, true), held(at(Kind::dragEnd, 1, 1), false, true)},
       {keyEv(Type::keyDown, 58, 0), mouse(Type::leftMouseDown, 0, 0), keyEv(Type::keyUp, 58, 0),
        mouse(Type::leftMouseDragged, 1280, 720), mouse(Type::mouseMoved, 1280, 720),
        keyEv(Type::keyDown, 58, 0), mouse(Type::leftMouseUp, 2560, 1440), keyEv(Type::keyUp, 58, 0)}},

      // The middle button, an extension kind.
      {"middleClick uses the middle button", kWide, {at(Kind::middleClick, 0.25, 0.5)},
       {mouse(Type::middleMouseDown, 640, 720), mouse(Type::middleMouseUp, 640, 720)}},
      {"pageup with control", kWide, {key("pageup", false, false, true)},
       {keyEv(Type::keyDown, 116, 0x40000), keyEv(Type::keyUp, 116, 0x40000)}},
  };
}

TEST(RemoteInputInjector, EventSequencesPerKind) {
  for (const SequenceCase& c : sequenceCases()) {
    SCOPED_TRACE(c.name);
    // A new recorder and injector for each row keep recorded events and an open drag from leaking
    // into the next row; one row does end with its drag still open.
    auto poster = std::make_shared<test::RecordingInputEventPoster>();
    RemoteInputInjector injector(poster);
    injector.setScreenSize(c.screenSize);
    for (const RemoteInput& input : c.inputs) injector.handle(input);
    // Compares the whole list, so a missing, extra or misplaced event fails the row, and an empty
    // list demands that nothing was posted.
    EXPECT_EQ(poster->events, c.expected);
    EXPECT_EQ(injector.dragging(), c.draggingAfter);
  }
}

TEST(RemoteInputInjector, KeyTableHasTheNamedKeysAndNoOthers) {
  const std::vector<std::pair<const char*, int>> table{
      {"return", 36}, {"backspace", 51}, {"esc", 53}, {"tab", 48},   {"space", 49}, {"up", 126},
      {"down", 125},  {"left", 123},     {"right", 124}, {"delete", 117}, {"home", 115}, {"end", 119},
      {"a", 0},  {"b", 11}, {"c", 8},  {"d", 2},  {"e", 14}, {"f", 3},  {"g", 5},  {"h", 4},
      {"i", 34}, {"j", 38}, {"k", 40}, {"l", 37}, {"m", 46}, {"n", 45}, {"o", 31}, {"p", 35},
      {"q", 12}, {"r", 15}, {"s", 1},  {"t", 17}, {"u", 32}, {"v", 9},  {"w", 13}, {"x", 7},
      {"y", 16}, {"z", 6},  {"0", 29}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23},
      {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
      // the shortcut keys a browser keeps
      {"super", 55}, {"print", 105}, {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96},
      {"f6", 97}, {"f7", 98}, {"f8", 100}, {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
      // the rest of a PC keyboard
      {"pageup", 116}, {"pagedown", 121}, {"insert", 114}, {"menu", 110}, {"pause", 113},
      {"scrolllock", 107}, {"capslock", 57}, {"numlock", 71}};
  // Counts the rows of the list above, so adding a key there means raising this number too.
  ASSERT_EQ(table.size(), 70u);
  for (const auto& [name, code] : table) {
    SCOPED_TRACE(name);
    // Code 0 is a real key, a, so 0 cannot stand for "not found". Comparing optionals keeps the
    // two apart: a must give 0, an unknown name nullopt.
    EXPECT_EQ(RemoteInputInjector::keyCode(QString::fromLatin1(name)), std::optional<std::uint16_t>(code));
  }
  // Names must match exactly, with no folding of case, trimming of spaces or aliases such as enter
  // for return. shift is no key name either: it arrives as a flag, even though holding it around a
  // click presses code 56.
  for (const char* absent : {"Return", "ESC", "escape", "enter", "PageUp", "page_up", "F1", "f13", "f0", "shift", "Super", " a", "", "ä"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(RemoteInputInjector::keyCode(QString::fromUtf8(absent)), std::nullopt);
  }
}

TEST(RemoteInputInjector, DecodedMessagesDriveTheInjector) {
  // The whole path from bytes: a decoded "text" message with null text posts nothing, a click posts.
  auto poster = std::make_shared<test::RecordingInputEventPoster>();
  RemoteInputInjector injector(poster);
  const auto nullText = RemoteInput::decode(
      R"({"kind":"text","text":null,"x":0,"y":0,"dx":0,"dy":0,"command":false,"option":false,"controlKey":false,"shift":false})");
  // Ends the test if decoding failed, since the next line dereferences the optional. A null text
  // must not make the whole message fail to decode.
  ASSERT_TRUE(nullText.has_value());
  injector.handle(*nullText);
  EXPECT_TRUE(poster->events.empty());

  injector.setScreenSize(QSizeF(100, 50));
  // The extra button field neither stops the decoding nor changes the left button. 0.5 of 100 and
  // 1 of 50 both give 50, and command becomes key 55 held around the click.
  const auto click = RemoteInput::decode(
      R"({"kind":"click","x":0.5,"y":1,"dx":0,"dy":0,"command":true,"option":false,"controlKey":false,"shift":false,"button":1})");
  ASSERT_TRUE(click.has_value());
  injector.handle(*click);
  EXPECT_EQ(poster->events, (std::vector<InputEvent>{keyEv(Type::keyDown, 55, 0), mouse(Type::leftMouseDown, 50, 50),
                                                     mouse(Type::leftMouseUp, 50, 50), keyEv(Type::keyUp, 55, 0)}));
}

// A display that does not start at the desktop's corner (the second monitor): every pointer position is
// placed on it, the origin added; scrolling and keys carry no position.
TEST(RemoteInputInjector, PositionsLandOnTheSharedDisplayWhereverItLies) {
  auto poster = std::make_shared<test::RecordingInputEventPoster>();
  RemoteInputInjector injector(poster);
  injector.setScreenSize(QSizeF(1280, 1024));
  // Each point is the origin plus the fraction times the size: the click at 0.5, 0.25 lands at
  // 1920 + 640 = 2560 and 56 + 256 = 312.
  injector.setScreenOrigin(QPointF(1920, 56));
  injector.handle(at(Kind::move, 0, 0));
  injector.handle(at(Kind::click, 0.5, 0.25));
  injector.handle(at(Kind::dragStart, 1, 1));
  injector.handle(at(Kind::dragEnd, 0.25, 0.5));
  EXPECT_EQ(poster->events, (std::vector<InputEvent>{
                                mouse(Type::mouseMoved, 1920, 56),
                                mouse(Type::leftMouseDown, 2560, 312), mouse(Type::leftMouseUp, 2560, 312),
                                mouse(Type::leftMouseDown, 3200, 1080),
                                mouse(Type::leftMouseUp, 2240, 568)}));
}

// The person takes control away: every kind is dropped until it is given back, and a drag in progress
// lets its button go where it last was instead of leaving it held.
TEST(RemoteInputInjector, NothingPassesWhileControlIsTakenAway) {
  auto poster = std::make_shared<test::RecordingInputEventPoster>();
  RemoteInputInjector injector(poster);
  injector.setScreenSize(QSizeF(100, 100));
  injector.handle(at(Kind::dragStart, 0.1, 0.1));
  injector.handle(at(Kind::dragMove, 0.2, 0.3));
  poster->events.clear();
  // This call posts the release itself, without waiting for another input. The point comes from
  // the last dragMove, 0.2 and 0.3 of 100, and not from the start of the drag at 10, 10.
  injector.setControlAllowed(false);
  EXPECT_EQ(poster->events, (std::vector<InputEvent>{mouse(Type::leftMouseUp, 20, 30)}));
  EXPECT_FALSE(injector.dragging());
  poster->events.clear();
  // A dragStart must not open a drag now, which the later dragging() check shows, and a dragEnd
  // must stay silent although it releases even without a drag while control is allowed.
  for (Kind kind : {Kind::move, Kind::click, Kind::rightClick, Kind::doubleClick, Kind::dragStart, Kind::dragMove,
                    Kind::dragEnd}) {
    injector.handle(at(kind, 0.5, 0.5));
  }
  injector.handle(scroll(0, 10));
  injector.handle(text(QStringLiteral("rm -rf")));
  // This local hides the helper key() for the rest of the test, so the input is filled in by hand.
  RemoteInput key;
  key.kind = Kind::key;
  key.keyName = QStringLiteral("return");
  injector.handle(key);
  EXPECT_TRUE(poster->events.empty());
  EXPECT_FALSE(injector.dragging());
  injector.setControlAllowed(false);  // again: no second release
  EXPECT_TRUE(poster->events.empty());

  injector.setControlAllowed(true);
  // Dropped inputs are not kept for later: the first click after control returns posts its own
  // down and up and nothing from before.
  injector.handle(at(Kind::click, 0.5, 0.5));
  EXPECT_EQ(poster->events, (std::vector<InputEvent>{mouse(Type::leftMouseDown, 50, 50), mouse(Type::leftMouseUp, 50, 50)}));
}

TEST(RemoteInputInjector, WithoutPosterNothingHappens) {
  // With a null poster, handling an input must not call through it, yet the drag state is still
  // kept: dragging() is true after the dragStart.
  RemoteInputInjector injector(nullptr);
  injector.handle(at(Kind::dragStart, 0.5, 0.5));
  injector.handle(text(QStringLiteral("x")));
  EXPECT_TRUE(injector.dragging());
}

}  // namespace
}  // namespace korventa
