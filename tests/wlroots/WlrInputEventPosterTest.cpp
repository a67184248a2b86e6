// The injector with the wlroots poster on a headless sway started by the test: a Qt window of the
// test's own (native Wayland client) reports what arrives, and it must match what was sent.
#include "input/RemoteInputInjector.h"
#include "platform/wayland/WlrInputEventPoster.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;
using Kind = RemoteInput::Kind;
constexpr QSize kOutput{1280, 720};

RemoteInput at(Kind kind, double x, double y) {
  RemoteInput r;
  r.kind = kind;
  r.x = x / kOutput.width();
  r.y = y / kOutput.height();
  return r;
}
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
RemoteInput keyPress(const QString& name, std::uint64_t flags) {
  RemoteInput r;
  r.kind = Kind::key;
  r.keyName = name;
  r.command = flags & InputFlags::command;
  r.option = flags & InputFlags::option;
  r.controlKey = flags & InputFlags::control;
  r.shift = flags & InputFlags::shift;
  return r;
}

// The characters of the client's key reports ("key <qtKey> <mods> U+00e4,..."), in order.
QString typedText(const QStringList& lines) {
  QString text;
  for (const QString& line : lines) {
    const QStringList parts = line.split(QLatin1Char(' '));
    if (parts.size() != 4 || parts[0] != QStringLiteral("key") || parts[3] == QStringLiteral("-")) continue;
    for (const QString& point : parts[3].split(QLatin1Char(','))) {
      const char32_t c = point.mid(2).toUInt(nullptr, 16);
      text += QString::fromUcs4(&c, 1);
    }
  }
  return text;
}

QStringList matching(const QStringList& lines, const QString& prefix) {
  QStringList out;
  for (const QString& line : lines) {
    if (line.startsWith(prefix)) out << line;
  }
  return out;
}

// More distinct characters than the keymap has slots, each typed twice: slots are bound again while
// the text is typed.
QString manyDistinctCharacters() {
  QString text;
  for (char32_t c = 0x4e00; c < 0x4e00 + 130; ++c) text += QString::fromUcs4(&c, 1);
  return text + text;
}

class WlrInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(sway_.start(&error)) << error.toStdString();
    sway_.exportDisplay();
    ASSERT_TRUE(client_.start(sway_.socketPath(), kOutput, &error)) << error.toStdString();
    poster_ = std::make_shared<WlrInputEventPoster>();
    ASSERT_TRUE(poster_->isOpen());
    EXPECT_EQ(poster_->layoutSize(), kOutput);
    injector_ = std::make_unique<RemoteInputInjector>(poster_);
    injector_->setScreenSize(QSizeF(kOutput));
    // The new keyboard alone (no key yet) gives the window its keyboard focus.
    ASSERT_TRUE(client_.waitFor([](const QString& line) { return line == QStringLiteral("focus"); }));
    // A client binds a new pointer only after the compositor announced it: a motion sent before that
    // is lost (as on a real desktop, where the first input comes long after the session started).
    // Wait until the window follows the pointer.
    bool following = false;
    for (int attempt = 0; attempt < 25 && !following; ++attempt) {
      poster_->post(InputEvent::mouse(InputEvent::Type::mouseMoved, QPointF(1 + attempt, 1)));
      following = client_.waitFor([](const QString& line) { return line.startsWith(QStringLiteral("move")); }, 200ms)
                      .has_value();
    }
    ASSERT_TRUE(following) << client_.lines().join(QStringLiteral(" | ")).toStdString();
    client_.clear();
  }

  // Waits until the client has reported `count` lines starting with `prefix`; returns them.
  QStringList waitForLines(const QString& prefix, int count) {
    client_.waitFor([&](const QString&) { return matching(client_.lines(), prefix).size() >= count; }, 5s);
    test::pumpFor(100ms);  // anything extra that would follow
    return matching(client_.lines(), prefix);
  }

  test::SwayHeadless sway_{kOutput};
  test::WaylandTestClient client_;
  std::shared_ptr<WlrInputEventPoster> poster_;
  std::unique_ptr<RemoteInputInjector> injector_;
};

TEST_F(WlrInputTest, PointerPositionsAndButtonsArrive) {
  struct Case {
    std::vector<RemoteInput> inputs;
    QStringList expected;  // the client's pointer reports
  };
  const std::vector<Case> cases{
      {{at(Kind::move, 100.5, 200.25)}, {"move 100.5 200.25"}},
      {{at(Kind::click, 300, 310)}, {"move 300 310", "press 1 300 310", "release 1 300 310"}},
      {{at(Kind::rightClick, 301, 310)}, {"move 301 310", "press 2 301 310", "release 2 301 310"}},
      {{at(Kind::middleClick, 302, 310)}, {"move 302 310", "press 3 302 310", "release 3 302 310"}},
      {{at(Kind::dragStart, 10, 20), at(Kind::dragMove, 50, 60), at(Kind::dragEnd, 70, 80)},
       {"move 10 20", "press 1 10 20", "move 50 60", "move 70 80", "release 1 70 80"}},
      // Beyond the output's edge: held at the edge.
      {{at(Kind::move, 5000, 100)}, {"move 1279 100"}},
  };
  for (const Case& c : cases) {
    client_.clear();
    for (const RemoteInput& input : c.inputs) injector_->handle(input);
    QStringList got;
    client_.waitFor([&](const QString&) {
      got = client_.lines();
      got.erase(std::remove_if(got.begin(), got.end(), [](const QString& l) { return l.startsWith(QStringLiteral("focus")) || l.startsWith(QStringLiteral("ready")); }), got.end());
      return got.size() >= c.expected.size();
    }, 5s);
    test::pumpFor(100ms);
    got = client_.lines();
    got.erase(std::remove_if(got.begin(), got.end(), [](const QString& l) { return l.startsWith(QStringLiteral("focus")) || l.startsWith(QStringLiteral("ready")); }), got.end());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(WlrInputTest, ScrollPixelsArriveAsWheelNotchesWithTheRemainderCarried) {
  injector_->handle(at(Kind::move, 640, 360));
  struct Case {
    std::vector<RemoteInput> inputs;
    QStringList expected;
  };
  const std::vector<Case> cases{
      {{scrollBy(0, 100)}, {"wheel 0 120"}},                       // towards the top: up
      {{scrollBy(0, -250)}, {"wheel 0 -240"}},                     // two notches down, 50 px carried
      {{scrollBy(0, -50)}, {"wheel 0 -120"}},                      // the carried 50 px make a notch
      {{scrollBy(100, 0)}, {"wheel 120 0"}},                       // towards the left
      {{scrollBy(-40, 0), scrollBy(-40, 0), scrollBy(-40, 0)}, {"wheel -120 0"}},
  };
  for (const Case& c : cases) {
    client_.clear();
    for (const RemoteInput& input : c.inputs) injector_->handle(input);
    EXPECT_EQ(waitForLines(QStringLiteral("wheel"), static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST_F(WlrInputTest, NamedKeysArriveWithTheirModifiersHeld) {
  using namespace InputFlags;
  struct Case {
    QString name;
    std::uint64_t flags;
    QString expected;  // Qt key, modifiers, text
  };
  const std::vector<Case> cases{
      {"return", 0, "key 1000004 0 U+000d"},
      {"a", 0, "key 41 0 U+0061"},
      {"a", shift, "key 41 2000000 U+0041"},
      {"c", control, "key 43 4000000 U+0003"},
      {"1", shift, "key 21 2000000 U+0021"},
      {"left", 0, "key 1000012 0 -"},
      {"delete", option, "key 1000007 8000000 U+007f"},  // Qt gives Delete the text DEL
      {"z", command | control | shift, "key 5a 16000000 U+001a"},
  };
  for (const Case& c : cases) {
    client_.clear();
    injector_->handle(keyPress(c.name, c.flags));
    // The modifier keys report themselves first; the named key's report is the last.
    const QStringList keys = waitForLines(QStringLiteral("key"), 1 + std::popcount(c.flags));
    ASSERT_FALSE(keys.isEmpty()) << c.name.toStdString() << ": " << client_.lines().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(keys.last(), c.expected) << c.name.toStdString() << " flags " << c.flags;
  }
}

TEST_F(WlrInputTest, TypedTextArrivesWholeUnderAUsLayout) {
  const std::vector<QString> texts{
      QStringLiteral("Grüße €"),
      QStringLiteral("Hello, World!"),
      QStringLiteral("ÄÖÜ ẞ 😀 日本 Ωμέγα"),
      manyDistinctCharacters(),
  };
  for (const QString& text : texts) {
    client_.clear();
    injector_->handle(typeText(text));
    const int characters = static_cast<int>(text.toUcs4().size());
    client_.waitFor([&](const QString&) { return typedText(client_.lines()).size() >= text.size(); }, 5s);
    test::pumpFor(100ms);
    const QString got = typedText(client_.lines());
    qsizetype firstDifference = 0;
    while (firstDifference < std::min(got.size(), text.size()) && got[firstDifference] == text[firstDifference]) ++firstDifference;
    EXPECT_TRUE(got == text) << characters << " characters sent, " << got.toUcs4().size() << " arrived, first difference at "
                             << firstDifference << ": \"" << got.mid(firstDifference, 8).toStdString() << "\" instead of \""
                             << text.mid(firstDifference, 8).toStdString() << "\"";
  }
}

TEST_F(WlrInputTest, HeldButtonIsReleasedWhenThePosterGoes) {
  injector_->handle(at(Kind::dragStart, 200, 200));
  ASSERT_EQ(waitForLines(QStringLiteral("press"), 1), QStringList{"press 1 200 200"});
  injector_.reset();
  poster_.reset();
  EXPECT_EQ(waitForLines(QStringLiteral("release"), 1), QStringList{"release 1 200 200"});
}

TEST(WlrInputPoster, WithoutCompositorEveryEventIsSkipped) {
  qputenv("WAYLAND_DISPLAY", QByteArrayLiteral("/nonexistent/wayland-0"));
  WlrInputEventPoster poster;
  EXPECT_FALSE(poster.isOpen());
  EXPECT_EQ(poster.layoutSize(), QSize());
  poster.post(InputEvent::mouse(InputEvent::Type::leftMouseDown, QPointF(1, 1)));
  poster.post(InputEvent::typed(InputEvent::Type::keyDown, QStringLiteral("ä")));
  EXPECT_EQ(poster.keymapUploads(), 0);
}

}  // namespace
}  // namespace korventa
