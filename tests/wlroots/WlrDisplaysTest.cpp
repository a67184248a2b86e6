// Every output of a wlroots compositor as a display: a headless sway of the test's own with two
// outputs of different size and colour (swaybg), listed, captured one at a time or side by side,
// followed as outputs come and change, the pointer placed on the output shown, and an output that goes
// away (a sway nested in another, whose output window is closed) while it is captured.
#include "input/RemoteInputInjector.h"
#include "platform/wayland/WlrInputEventPoster.h"
#include "platform/wayland/WlrScreenCapture.h"
#include "screen/DisplaySelection.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRect>

#include <mutex>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;
using Output = test::SwayHeadless::Output;

const QString kBlue = QStringLiteral("#0000ff");
const QString kRed = QStringLiteral("#ff0000");

struct Colour {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};
constexpr Colour kBlueSeen{0, 0, 255};
constexpr Colour kRedSeen{255, 0, 0};
constexpr Colour kBlack{0, 0, 0};

std::ostream& operator<<(std::ostream& out, const Colour& c) {
  return out << "rgb(" << c.r << ',' << c.g << ',' << c.b << ')';
}

// The newest image of a capture, held until the next one comes.
class LastImage {
 public:
  std::function<void(CapturedImage)> sink() {
    return [this](CapturedImage image) {
      std::lock_guard lock(mutex_);
      last_ = std::move(image);
      ++count_;
    };
  }
  QSize size() {
    std::lock_guard lock(mutex_);
    return QSize(last_.width, last_.height);
  }
  Colour at(QPoint p) {
    std::lock_guard lock(mutex_);
    if (!last_.pixels || p.x() >= last_.width || p.y() >= last_.height) return {-1, -1, -1};
    const std::uint8_t* px = last_.pixels + static_cast<std::ptrdiff_t>(p.y()) * last_.stride + p.x() * 4;
    return {px[2], px[1], px[0]};
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    last_ = {};
  }

 private:
  std::mutex mutex_;
  CapturedImage last_;
  int count_ = 0;
};

struct Sample {
  QPoint at;
  Colour colour;
};

// Waits until the newest image has `size` and every sample shows its colour.
::testing::AssertionResult showsWithin(LastImage& image, QSize size, const std::vector<Sample>& samples,
                                       std::chrono::milliseconds timeout = 5000ms) {
  const auto matches = [&] {
    if (image.size() != size) return false;
    for (const Sample& s : samples) {
      if (!(image.at(s.at) == s.colour)) return false;
    }
    return true;
  };
  if (test::waitUntil(matches, timeout)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "image " << image.size().width() << 'x' << image.size().height() << " (want " << size.width() << 'x'
          << size.height() << ")";
  for (const Sample& s : samples) {
    failure << "; at " << s.at.x() << ',' << s.at.y() << ' ' << image.at(s.at) << " want " << s.colour;
  }
  return failure;
}

bool startOn(ScreenCapture& capture, const CaptureDisplay& area, LastImage& image) {
  QString error;
  const bool started = capture.start(area, {}, image.sink(), &error);
  EXPECT_TRUE(started) << error.toStdString();
  return started;
}

QStringList announcedIds(const DisplaySelection& selection) {
  QStringList ids;
  for (const QJsonValue& display : selection.announcement().value(QStringLiteral("displays")).toArray()) {
    ids << display.toObject().value(QStringLiteral("id")).toString();
  }
  return ids;
}

class WlrDisplaysTest : public ::testing::Test {
 protected:
  WlrDisplaysTest()
      : WlrDisplaysTest({{QStringLiteral("HEADLESS-1"), {800, 600}, {0, 0}, kBlue},
                         {QStringLiteral("HEADLESS-2"), {640, 480}, {800, 0}, kRed}}) {}
  explicit WlrDisplaysTest(std::vector<Output> outputs) : sway_(std::move(outputs)) {}

  void SetUp() override {
    QString error;
    ASSERT_TRUE(sway_.start(&error)) << error.toStdString();
    sway_.exportDisplay();
  }
  void TearDown() override { capture_->stop(); }

  // The selection over the displays the capture lists now.
  DisplaySelection listed() {
    QString error;
    DisplaySelection selection;
    selection.setDisplays(capture_->displays(&error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return selection;
  }

  struct CaptureCase {
    QString id;                   // the display shown
    QSize size;                   // of the images
    std::vector<Sample> samples;  // colours in them
  };
  // Captures each case's display in turn until its images show what the case expects.
  void expectCaptures(const std::vector<CaptureCase>& cases) {
    DisplaySelection selection = listed();
    for (const CaptureCase& c : cases) {
      SCOPED_TRACE(c.id.toStdString());
      ASSERT_TRUE(selection.select(c.id));
      image_.clear();
      ASSERT_TRUE(startOn(*capture_, *selection.shownArea(), image_));
      EXPECT_TRUE(showsWithin(image_, c.size, c.samples));
      capture_->stop();
    }
  }

  struct PointerCase {
    QString id;         // the display shown
    QPointF fraction;   // where the supporter points on it
    QString arrives;    // what the recording window reports
  };
  // Opens the window that records the pointer, moves it to `output` (a fullscreen Qt 6.4 window opened on
  // the first output here even with another as its screen and sway's focus) and waits for its `ready`
  // line; then, for each case, shows the display and points at the fraction as the agent does.
  void expectPointerLandings(const QString& output, const QString& ready, QPointF layoutPointOnIt,
                             QSize layoutSize, const std::vector<PointerCase>& cases) {
    test::WaylandTestClient client;
    QString error;
    ASSERT_TRUE(client.start(sway_.socketPath(), {800, 600}, &error)) << error.toStdString();
    QString said;
    ASSERT_TRUE(sway_.command({QStringLiteral("[app_id=\"wlroots_test_client\"]"), QStringLiteral("move"),
                               QStringLiteral("container"), QStringLiteral("to"), QStringLiteral("output"), output},
                              &said))
        << said.toStdString();
    ASSERT_TRUE(client.waitFor([&](const QString& line) { return line == ready; }))
        << client.lines().join(QStringLiteral(" | ")).toStdString();
    auto poster = std::make_shared<WlrInputEventPoster>();
    ASSERT_TRUE(poster->isOpen());
    EXPECT_EQ(poster->layoutSize(), layoutSize);
    // A window binds a new pointer a moment after it is announced; motions before that are lost.
    bool following = false;
    for (int attempt = 0; attempt < 25 && !following; ++attempt) {
      poster->post(InputEvent::mouse(InputEvent::Type::mouseMoved, layoutPointOnIt + QPointF(attempt, 0)));
      following = client.waitFor([](const QString& line) { return line.startsWith(QStringLiteral("move")); }, 200ms)
                      .has_value();
    }
    ASSERT_TRUE(following) << client.lines().join(QStringLiteral(" | ")).toStdString();

    DisplaySelection selection = listed();
    RemoteInputInjector injector(poster);
    for (const PointerCase& c : cases) {
      SCOPED_TRACE(c.id.toStdString());
      ASSERT_TRUE(selection.select(c.id));
      const CaptureDisplay area = *selection.shownArea();
      injector.setScreenSize(QSizeF(area.width, area.height));
      injector.setScreenOrigin(QPointF(capture_->pointerOrigin(area)));
      client.clear();
      RemoteInput move;
      move.kind = RemoteInput::Kind::move;
      move.x = c.fraction.x();
      move.y = c.fraction.y();
      injector.handle(move);
      const auto line = client.waitFor([](const QString& l) { return l.startsWith(QStringLiteral("move")); });
      ASSERT_TRUE(line) << client.lines().join(QStringLiteral(" | ")).toStdString();
      EXPECT_EQ(line->toStdString(), c.arrives.toStdString());
    }
  }

  test::SwayHeadless sway_;
  std::unique_ptr<ScreenCapture> capture_ = makeWlrScreenCapture();
  LastImage image_;
};

TEST_F(WlrDisplaysTest, EveryOutputIsListedAndChangesAreReportedWhileCapturing) {
  QString error;
  const std::vector<CaptureDisplay> expected{{QStringLiteral("HEADLESS-1"), 0, 0, 800, 600, true},
                                             {QStringLiteral("HEADLESS-2"), 800, 0, 640, 480, false}};
  EXPECT_EQ(capture_->displays(&error), expected) << error.toStdString();
  EXPECT_EQ(capture_->firstDisplay(&error), expected.front());
  EXPECT_EQ(announcedIds(listed()), (QStringList{QStringLiteral("HEADLESS-1"), QStringLiteral("HEADLESS-2")}));

  int changes = 0;
  capture_->onDisplaysChanged = [&] { ++changes; };
  ASSERT_TRUE(startOn(*capture_, expected.front(), image_));

  struct Case {
    const char* what;
    QStringList command;
    std::function<bool(const std::vector<CaptureDisplay>&)> listedAfter;
  };
  const std::vector<Case> cases{
      {"an output added", {QStringLiteral("create_output")},
       [](const std::vector<CaptureDisplay>& d) { return d.size() == 3 && d[2].name == QStringLiteral("HEADLESS-3"); }},
      {"a mode changed", {QStringLiteral("output"), QStringLiteral("HEADLESS-2"), QStringLiteral("mode"), QStringLiteral("1024x768")},
       [](const std::vector<CaptureDisplay>& d) { return d.size() == 3 && d[1].width == 1024 && d[1].height == 768; }},
      {"an output moved", {QStringLiteral("output"), QStringLiteral("HEADLESS-2"), QStringLiteral("position"), QStringLiteral("0"), QStringLiteral("600")},
       [](const std::vector<CaptureDisplay>& d) { return d.size() == 3 && d[1].x == 0 && d[1].y == 600; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = changes;
    QString said;
    ASSERT_TRUE(sway_.command(c.command, &said)) << said.toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return changes > before; }));
    std::vector<CaptureDisplay> now;
    EXPECT_TRUE(test::waitUntil([&] { return c.listedAfter(now = capture_->displays(&error)); }));
    EXPECT_TRUE(now.size() > 0 && now.front().primary && now.front().name == QStringLiteral("HEADLESS-1"));
  }
  capture_->stop();
  const int stopped = changes;
  ASSERT_TRUE(sway_.command({QStringLiteral("create_output")}));
  test::pumpFor(300ms);
  EXPECT_EQ(changes, stopped) << "reported after stop()";
}

TEST_F(WlrDisplaysTest, TheChosenOutputOrAllSideBySideIsCaptured) {
  expectCaptures({
      {QStringLiteral("HEADLESS-2"), {640, 480}, {{{5, 5}, kRedSeen}, {{634, 474}, kRedSeen}}},
      {QStringLiteral("all"),
       {1440, 600},
       {{{5, 5}, kBlueSeen}, {{795, 595}, kBlueSeen}, {{805, 5}, kRedSeen}, {{1434, 474}, kRedSeen},
        {{1434, 594}, kBlack} /* below the smaller output */}},
      {QStringLiteral("HEADLESS-1"), {800, 600}, {{{5, 5}, kBlueSeen}, {{794, 594}, kBlueSeen}}},
  });
}

TEST_F(WlrDisplaysTest, PointerLandsOnTheOutputShown) {
  // The recording window fills the second output.
  expectPointerLandings(QStringLiteral("HEADLESS-2"), QStringLiteral("ready 640 480"), {900, 1}, {1440, 600},
                        {{QStringLiteral("HEADLESS-2"), {0.5, 0.25}, QStringLiteral("move 320 120")},
                         {QStringLiteral("all"), {900.0 / 1440, 60.0 / 600}, QStringLiteral("move 100 60")},
                         // The bottom edge lies below the smaller output in the layout: the compositor keeps
                         // the pointer on it.
                         {QStringLiteral("HEADLESS-2"), {0.75, 1.0}, QStringLiteral("move 480 479")}});
}

// A HiDPI output (scale 2) left of the first one, at a negative position in the layout, as a laptop's
// screen beside an external monitor often is: listed at its place and size in the layout, captured alone
// at its pixel size and in "all" at its size in the layout, and the pointer lands where the supporter
// points on it.
class WlrScaledDisplaysTest : public WlrDisplaysTest {
 protected:
  WlrScaledDisplaysTest()
      : WlrDisplaysTest({{QStringLiteral("HEADLESS-1"), {800, 600}, {0, 0}, kBlue},
                         {QStringLiteral("HEADLESS-2"), {1280, 960}, {-640, 0}, kRed, 2}}) {}
};

TEST_F(WlrScaledDisplaysTest, ListedCapturedAndPointedAtInTheLayoutsTerms) {
  QString error;
  const std::vector<CaptureDisplay> expected{{QStringLiteral("HEADLESS-1"), 0, 0, 800, 600, true},
                                             {QStringLiteral("HEADLESS-2"), -640, 0, 640, 480, false}};
  ASSERT_EQ(capture_->displays(&error), expected) << error.toStdString();

  // Alone at its pixel size; in "all" at its size in the layout, left of the first.
  expectCaptures({
      {QStringLiteral("HEADLESS-2"), {1280, 960}, {{{5, 5}, kRedSeen}, {{1274, 954}, kRedSeen}}},
      {QStringLiteral("all"),
       {1440, 600},
       {{{5, 5}, kRedSeen}, {{634, 474}, kRedSeen}, {{645, 5}, kBlueSeen}, {{1434, 594}, kBlueSeen},
        {{5, 594}, kBlack} /* below the smaller output */}},
  });

  // The recording window fills the scaled output and reports in its own (logical) coordinates.
  expectPointerLandings(QStringLiteral("HEADLESS-2"), QStringLiteral("ready 640 480"), {100, 1}, {1440, 600},
                        {{QStringLiteral("HEADLESS-2"), {0.5, 0.25}, QStringLiteral("move 320 120")},
                         {QStringLiteral("all"), {100.0 / 1440, 60.0 / 600}, QStringLiteral("move 100 60")},
                         {QStringLiteral("HEADLESS-2"), {0.9, 0.9}, QStringLiteral("move 576 432")}});
}

// An output that goes away while it is shown: sway nested in another sway, with two outputs (windows
// of the outer one); closing the second's window unplugs it.
TEST(WlrDisplaysRemovalTest, AnOutputUnpluggedWhileCapturedFallsBackToTheFirst) {
  test::SwayHeadless outer({1280, 720});
  QString error;
  ASSERT_TRUE(outer.start(&error)) << error.toStdString();
  test::SwayHeadless sway({{QStringLiteral("WL-1"), {}, {}, kBlue}, {QStringLiteral("WL-2"), {}, {}, kRed}},
                          outer.socketPath());
  ASSERT_TRUE(sway.start(&error)) << error.toStdString();
  sway.exportDisplay();

  auto shown = makeWlrScreenCapture();
  auto all = makeWlrScreenCapture();
  int changes = 0;
  shown->onDisplaysChanged = [&] { ++changes; };
  DisplaySelection selection;
  std::vector<CaptureDisplay> listed;
  ASSERT_TRUE(test::waitUntil([&] { return (listed = shown->displays(&error)).size() == 2; })) << error.toStdString();
  selection.setDisplays(listed);
  const QSize second(listed[1].width, listed[1].height);
  ASSERT_TRUE(selection.select(QStringLiteral("WL-2")));
  LastImage shownImage;
  LastImage allImage;
  ASSERT_TRUE(startOn(*shown, *selection.shownArea(), shownImage));
  DisplaySelection everything = selection;
  ASSERT_TRUE(everything.select(QStringLiteral("all")));
  ASSERT_TRUE(startOn(*all, *everything.shownArea(), allImage));
  EXPECT_TRUE(showsWithin(shownImage, second, {{{5, 5}, kRedSeen}}));
  auto poster = std::make_shared<WlrInputEventPoster>();
  ASSERT_TRUE(poster->isOpen());

  QString said;
  ASSERT_TRUE(outer.command({QStringLiteral("[title=\"wlroots - WL-2\"]"), QStringLiteral("kill")}, &said))
      << said.toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return changes > 0 && shown->displays(&error).size() == 1; }));
  listed = shown->displays(&error);
  EXPECT_EQ(listed.front().name, QStringLiteral("WL-1"));
  // What the agent does on the report: the selection falls back to the first display and the
  // capture starts again on it; the capture of the vanished output kept running until then.
  EXPECT_TRUE(selection.setDisplays(listed));
  EXPECT_EQ(selection.current(), QStringLiteral("WL-1"));
  shown->stop();
  ASSERT_TRUE(startOn(*shown, *selection.shownArea(), shownImage));
  EXPECT_TRUE(showsWithin(shownImage, QSize(listed[0].width, listed[0].height), {{{5, 5}, kBlueSeen}}));
  EXPECT_TRUE(everything.setDisplays(listed));
  all->stop();
  ASSERT_TRUE(startOn(*all, *everything.shownArea(), allImage));
  EXPECT_TRUE(showsWithin(allImage, QSize(listed[0].width, listed[0].height), {{{5, 5}, kBlueSeen}}));
  poster->post(InputEvent::mouse(InputEvent::Type::mouseMoved, QPointF(10, 10)));
  EXPECT_EQ(poster->layoutSize(), QSize(listed[0].width, listed[0].height));
  EXPECT_TRUE(sway.running());
  shown->stop();
  all->stop();
}

}  // namespace
}  // namespace korventa
