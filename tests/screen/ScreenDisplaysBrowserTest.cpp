// The displays of a desktop with two RandR monitors (a private Xvfb, left 1920x1080 blue, right
// 1280x1024 red), streamed by ScreenWebRTC with the real X11 capture and input to headless Chromium:
// the announcement, a switch to the second display that the browser decodes at that display's size and
// colour, the supporter's pointer landing on it, and the monitor unplugged during the session.
#include "input/RemoteInput.h"
#include "platform/x11/X11ScreenCapture.h"
#include "input/RemoteInputInjector.h"
#include "platform/WebRtc.h"
#include "platform/ScreenCapture.h"
#include "platform/x11/X11InputEventPoster.h"
#include "screen/ScreenWebRTC.h"
#include "tests/platform/x11/XTestClient.h"
#include "tests/screen/AddressBoundWebRtcFactory.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/DecodedPicture.h"
#include "tests/support/EventLoop.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::BrowserPeer;
using test::waitUntil;

bool xrandr(const std::string& display, const QStringList& arguments) {
  return QProcess::execute("xrandr", QStringList{"--display", QString::fromStdString(display)} + arguments) == 0;
}

using Picture = test::DecodedPicture;
using test::describe;

Picture middleOf(BrowserPeer& browser) { return test::decodedPictureAt(browser, 0.5, 0.5); }

// Polls the decoded picture until it shows `w`x`h` of one colour; returns the last one seen.
Picture waitForPicture(BrowserPeer& browser, int w, int h, int red, int green, int blue) {
  Picture last;
  waitUntil([&] {
    last = middleOf(browser);
    if (last.is(w, h, red, green, blue)) return true;
    test::pumpFor(200ms);
    return false;
  }, 30s);
  return last;
}


class ScreenDisplaysBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_TRUE(xrandr(server_.display(), {"--setmonitor", "left", "1920/500x1080/280+0+0", "screen"}));
    ASSERT_TRUE(xrandr(server_.display(), {"--setmonitor", "right", "1280/300x1024/250+1920+0", "none"}));
    scopedDisplay_ = std::make_unique<test::ScopedDisplay>(server_.display());
    client_ = std::make_unique<test::XTestClient>(server_.display());
    ASSERT_TRUE(client_->ok());
    client_->window(0, 0, 1920, 1080, 0x0000FF);
    client_->window(1920, 0, 1280, 1024, 0xFF0000);
    client_->warpPointer(3190, 1070);  // below the right monitor: on neither picture

    auto poster = std::make_shared<X11InputEventPoster>(QByteArray::fromStdString(server_.display()));
    ASSERT_TRUE(poster->isOpen());
    injector_ = std::make_shared<RemoteInputInjector>(poster);
    screen_ = std::make_unique<ScreenWebRTC>(injector_, &test::loopbackWebRtcFactory, makeX11ScreenCapture());
    browser_.onSignal = [this](const QJsonObject& payload) { screen_->handleRemoteSignal(payload); };
    screen_->onLocalSignal = [this](const QJsonObject& payload) { browser_.sendSignal(payload); };
    screen_->start({});
    ASSERT_TRUE(browser_.start(60s)) << browser_.errors().toStdString();
    ASSERT_TRUE(browser_.waitFor("channel", 30s, [](const QJsonObject& e) { return e.value("state") == "open"; }))
        << browser_.errors().toStdString();
  }
  void TearDown() override {
    browser_.onSignal = nullptr;
    if (screen_) screen_->stop();
    test::pumpFor(100ms);
  }

  // The next "displays" announcement from `from` on (an index into the browser's events).
  std::optional<QJsonObject> announcement(std::size_t from, std::chrono::milliseconds timeout = 15s) {
    return browser_.channelMessage("displays", from, timeout);
  }
  void sendToAgent(const QByteArray& text) { browser_.sendOnChannel(text); }

  test::PrivateXServer server_{3200, 1080};
  std::unique_ptr<test::ScopedDisplay> scopedDisplay_;
  std::unique_ptr<test::XTestClient> client_;
  std::shared_ptr<RemoteInputInjector> injector_;
  BrowserPeer browser_;
  std::unique_ptr<ScreenWebRTC> screen_;
};

TEST_F(ScreenDisplaysBrowser, SwitchesToTheSecondDisplayPlacesInputThereAndFallsBackWhenItIsUnplugged) {
  // The announcement, when the channel opens.
  const std::optional<QJsonObject> first = announcement(0);
  ASSERT_TRUE(first) << browser_.errors().toStdString();
  EXPECT_EQ(first->value("current").toString(), "left");
  const QJsonArray listed = first->value("displays").toArray();
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0].toObject().value("id").toString(), "left");
  EXPECT_EQ(listed[1].toObject(), (QJsonObject{{"id", "right"}, {"name", "right"}, {"x", 1920}, {"y", 0},
                                               {"width", 1280}, {"height", 1024}, {"primary", false}}));
  Picture picture = waitForPicture(browser_, 1920, 1080, 0, 0, 255);
  ASSERT_TRUE(picture.is(1920, 1080, 0, 0, 255)) << "the first display, blue: " << describe(picture);

  // The switch: the browser decodes the second display at its own size.
  std::size_t mark = browser_.events().size();
  QElapsedTimer sinceChoice;
  sinceChoice.start();
  sendToAgent(R"({"kind":"selectDisplay","id":"right"})");
  const std::optional<QJsonObject> switched = announcement(mark);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->value("current").toString(), "right");
  const qint64 announcedAfter = sinceChoice.elapsed();
  picture = waitForPicture(browser_, 1280, 1024, 255, 0, 0);
  EXPECT_TRUE(picture.is(1280, 1024, 255, 0, 0)) << "the second display, red: " << describe(picture);
  // A figure, not a check: the machine may be loaded (polled every ~200 ms, so up to that much late).
  std::printf("switch: announced after %lld ms, second display shown after %lld ms\n",
              static_cast<long long>(announcedAfter), static_cast<long long>(sinceChoice.elapsed()));

  // The supporter's pointer lands on the second display.
  RemoteInput move;
  move.kind = RemoteInput::Kind::move;
  move.x = 0.5;
  move.y = 0.25;
  sendToAgent(move.encode());
  EXPECT_TRUE(waitUntil([&] { return client_->pointer() == std::pair{1920 + 640, 256}; }, 5s))
      << "pointer at " << client_->pointer().first << "," << client_->pointer().second;

  // The second monitor unplugged: back to the first, announced, and decoded at its size again.
  mark = browser_.events().size();
  ASSERT_TRUE(xrandr(server_.display(), {"--delmonitor", "right"}));
  const std::optional<QJsonObject> fallen = announcement(mark);
  ASSERT_TRUE(fallen) << "no announcement after the monitor went";
  EXPECT_EQ(fallen->value("current").toString(), "left");
  EXPECT_EQ(fallen->value("displays").toArray().size(), 1);
  picture = waitForPicture(browser_, 1920, 1080, 0, 0, 255);
  EXPECT_TRUE(picture.is(1920, 1080, 0, 0, 255)) << "back on the first display: " << describe(picture);
  sendToAgent(move.encode());
  EXPECT_TRUE(waitUntil([&] { return client_->pointer() == std::pair{960, 270}; }, 5s))
      << "pointer at " << client_->pointer().first << "," << client_->pointer().second;
}

TEST_F(ScreenDisplaysBrowser, AllDisplaysSideBySide) {
  ASSERT_TRUE(announcement(0));
  const std::size_t mark = browser_.events().size();
  sendToAgent(R"({"kind":"selectDisplay","id":"all"})");
  const std::optional<QJsonObject> switched = announcement(mark);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->value("current").toString(), "all");
  // 3200x1080 sent at most 1920 wide: 1920x648. Left of the middle is blue, right of it red. (The first
  // pictures after the switch may still be the last image of the first display, scaled to the new size.)
  Picture middle;
  Picture rightHalf;
  const auto at = [&](double x) { return test::decodedPictureAt(browser_, x, 0.5); };
  waitUntil([&] {
    middle = at(0.5);
    rightHalf = at(0.8);
    if (middle.is(1920, 648, 0, 0, 255) && rightHalf.is(1920, 648, 255, 0, 0)) return true;
    test::pumpFor(200ms);
    return false;
  }, 30s);
  EXPECT_TRUE(middle.is(1920, 648, 0, 0, 255)) << "the left monitor, blue: " << describe(middle);
  EXPECT_TRUE(rightHalf.is(1920, 648, 255, 0, 0)) << "the right monitor, red: " << describe(rightHalf);
}

}  // namespace
}  // namespace korventa
