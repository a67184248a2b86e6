// The displays of a sway desktop streamed by ScreenWebRTC with the real wlroots capture and input to
// headless Chromium: two headless outputs (800x600 blue at 0,0 and 640x480 red at 800,0) — the
// announcement, a switch to the second output that the browser decodes at its size and colour, the
// supporter's pointer landing on it, all side by side; and, on a sway nested in another, the shown
// output unplugged during the session.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/wayland/WlrInputEventPoster.h"
#include "platform/wayland/WlrScreenCapture.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/AddressBoundWebRtcFactory.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/DecodedPicture.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::BrowserPeer;
using test::waitUntil;

using Picture = test::DecodedPicture;
using test::describe;


// A point of the decoded picture and what it must show.
using Expected = test::ExpectedColour;

class Stream {
 public:
  bool start(QString* error) {
    auto poster = std::make_shared<WlrInputEventPoster>();
    if (!poster->isOpen()) {
      *error = QStringLiteral("no virtual pointer and keyboard");
      return false;
    }
    injector_ = std::make_shared<RemoteInputInjector>(poster);
    screen_ = std::make_unique<ScreenWebRTC>(injector_, &test::loopbackWebRtcFactory, makeWlrScreenCapture());
    browser_.onSignal = [this](const QJsonObject& payload) { screen_->handleRemoteSignal(payload); };
    screen_->onLocalSignal = [this](const QJsonObject& payload) { browser_.sendSignal(payload); };
    screen_->start({});
    if (!browser_.start(60s) ||
        !browser_.waitFor("channel", 30s, [](const QJsonObject& e) { return e.value("state") == "open"; })) {
      *error = browser_.errors();
      return false;
    }
    return true;
  }
  ~Stream() {
    browser_.onSignal = nullptr;
    if (screen_) screen_->stop();
    test::pumpFor(100ms);
  }

  // The next "displays" announcement from event `from` on.
  std::optional<QJsonObject> announcement(std::size_t from, std::chrono::milliseconds timeout = 15s) {
    return browser_.channelMessage("displays", from, timeout);
  }
  // The last "displays" announcement from event `from` on that has arrived so far.
  std::optional<QJsonObject> latestAnnouncement(std::size_t from) {
    std::optional<QJsonObject> latest;
    const std::vector<QJsonObject>& events = browser_.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const QJsonObject decoded = QJsonDocument::fromJson(events[i].value("text").toString().toUtf8()).object();
      if (decoded.value("kind") == "displays") latest = decoded;
    }
    return latest;
  }
  std::size_t mark() { return browser_.events().size(); }
  void sendToAgent(const QByteArray& text) { browser_.sendOnChannel(text); }
  Picture at(double x, double y) { return test::decodedPictureAt(browser_, x, y); }
  std::string waitForPicture(int w, int h, const std::vector<Expected>& points,
                             std::chrono::milliseconds timeout = 30s) {
    return test::waitForDecodedPicture(browser_, w, h, points, timeout);
  }

 private:
  std::shared_ptr<RemoteInputInjector> injector_;
  BrowserPeer browser_;
  std::unique_ptr<ScreenWebRTC> screen_;
};

RemoteInput moveTo(double x, double y) {
  RemoteInput move;
  move.kind = RemoteInput::Kind::move;
  move.x = x;
  move.y = y;
  return move;
}

TEST(WlrDisplaysBrowser, SwitchesToTheSecondOutputPlacesInputThereAndShowsAllSideBySide) {
  test::SwayHeadless sway({{QStringLiteral("HEADLESS-1"), {800, 600}, {0, 0}, QStringLiteral("#0000ff")},
                           {QStringLiteral("HEADLESS-2"), {640, 480}, {800, 0}, QStringLiteral("#ff0000")}});
  QString error;
  ASSERT_TRUE(sway.start(&error)) << error.toStdString();
  sway.exportDisplay();
  // A window on the second output records the pointer (it opens on the first).
  test::WaylandTestClient window;
  ASSERT_TRUE(window.start(sway.socketPath(), {800, 600}, &error)) << error.toStdString();
  ASSERT_TRUE(sway.command({"[app_id=\"wlroots_test_client\"]", "move", "container", "to", "output", "HEADLESS-2"}));
  ASSERT_TRUE(window.waitFor([](const QString& line) { return line == "ready 640 480"; }));
  window.send("fill ff0000");

  Stream stream;
  ASSERT_TRUE(stream.start(&error)) << error.toStdString();
  const std::optional<QJsonObject> first = stream.announcement(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("current").toString(), "HEADLESS-1");
  const QJsonArray listed = first->value("displays").toArray();
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0].toObject(), (QJsonObject{{"id", "HEADLESS-1"}, {"name", "HEADLESS-1"}, {"x", 0}, {"y", 0},
                                               {"width", 800}, {"height", 600}, {"primary", true}}));
  EXPECT_EQ(listed[1].toObject(), (QJsonObject{{"id", "HEADLESS-2"}, {"name", "HEADLESS-2"}, {"x", 800}, {"y", 0},
                                               {"width", 640}, {"height", 480}, {"primary", false}}));
  EXPECT_EQ(stream.waitForPicture(800, 600, {{0.5, 0.5, 0, 0, 255}}), "") << "the first output, blue";

  std::size_t mark = stream.mark();
  stream.sendToAgent(R"({"kind":"selectDisplay","id":"HEADLESS-2"})");
  const std::optional<QJsonObject> switched = stream.announcement(mark);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->value("current").toString(), "HEADLESS-2");
  EXPECT_EQ(stream.waitForPicture(640, 480, {{0.5, 0.5, 255, 0, 0}}), "") << "the second output, red";

  // A window binds a new pointer a moment after it is announced, and the compositor reports no motion
  // to where the pointer already is: move elsewhere and back until the window follows.
  ASSERT_TRUE(waitUntil([&] {
    stream.sendToAgent(moveTo(0.25, 0.25).encode());
    stream.sendToAgent(moveTo(0.5, 0.25).encode());
    return window.waitFor([](const QString& line) { return line == "move 320 120"; }, 300ms).has_value();
  }, 10s)) << window.lines().join(" | ").toStdString() << " / " << moveTo(0.5, 0.25).encode().toStdString();

  mark = stream.mark();
  stream.sendToAgent(R"({"kind":"selectDisplay","id":"all"})");
  ASSERT_TRUE(stream.announcement(mark));
  // 1440x600: blue left of 800, red right of it down to 480, black below.
  EXPECT_EQ(stream.waitForPicture(1440, 600, {{0.25, 0.5, 0, 0, 255}, {0.8, 0.4, 255, 0, 0}, {0.8, 0.95, 0, 0, 0}}), "")
      << "all side by side";
  window.clear();
  stream.sendToAgent(moveTo(1000.0 / 1440, 300.0 / 600).encode());
  EXPECT_TRUE(window.waitFor([](const QString& line) { return line == "move 200 300"; }))
      << window.lines().join(" | ").toStdString();
}

TEST(WlrDisplaysBrowser, TheShownOutputUnpluggedFallsBackToTheFirst) {
  test::SwayHeadless outer({1280, 720});
  QString error;
  ASSERT_TRUE(outer.start(&error)) << error.toStdString();
  test::SwayHeadless sway({{QStringLiteral("WL-1"), {}, {}, QStringLiteral("#0000ff")},
                           {QStringLiteral("WL-2"), {}, {}, QStringLiteral("#ff0000")}},
                          outer.socketPath());
  ASSERT_TRUE(sway.start(&error)) << error.toStdString();
  sway.exportDisplay();

  Stream stream;
  ASSERT_TRUE(stream.start(&error)) << error.toStdString();
  std::optional<QJsonObject> announced = stream.announcement(0);
  ASSERT_TRUE(announced);
  ASSERT_EQ(announced->value("displays").toArray().size(), 2);
  const QJsonObject wl1 = announced->value("displays").toArray()[0].toObject();
  const QJsonObject wl2 = announced->value("displays").toArray()[1].toObject();
  std::size_t mark = stream.mark();
  stream.sendToAgent(R"({"kind":"selectDisplay","id":"WL-2"})");
  ASSERT_TRUE(stream.announcement(mark));
  EXPECT_EQ(stream.waitForPicture(wl2.value("width").toInt(), wl2.value("height").toInt(), {{0.5, 0.5, 255, 0, 0}}), "")
      << "the second output, red";

  mark = stream.mark();
  ASSERT_TRUE(outer.command({"[title=\"wlroots - WL-2\"]", "kill"}));
  announced = stream.announcement(mark);
  ASSERT_TRUE(announced) << "no announcement after the output went";
  EXPECT_EQ(announced->value("current").toString(), "WL-1");
  ASSERT_EQ(announced->value("displays").toArray().size(), 1);
  EXPECT_EQ(announced->value("displays").toArray()[0].toObject().value("id").toString(), "WL-1");
  // The first output may grow into the room the second one's window left in the outer sway, a moment
  // after the second one went: that growth is announced again, and the picture follows the size
  // announced last.
  std::string seen;
  int announcedWidth = 0;
  int announcedHeight = 0;
  const bool followed = waitUntil([&] {
    const QJsonObject left = stream.latestAnnouncement(mark)->value("displays").toArray()[0].toObject();
    announcedWidth = left.value("width").toInt();
    announcedHeight = left.value("height").toInt();
    seen = stream.waitForPicture(announcedWidth, announcedHeight, {{0.5, 0.5, 0, 0, 255}}, 1s);
    return seen.empty();
  }, 30s);
  EXPECT_TRUE(followed) << "back on the first output, blue (it was " << wl1.value("width").toInt()
                        << " wide): " << seen << "for the announced " << announcedWidth << "x" << announcedHeight;
}

}  // namespace
}  // namespace korventa
