// ScreenWebRTC and the desktop's displays, against a fake WebRTC library and a fake capture that lists
// two monitors side by side: the announcement on every opened channel, the supporter's choice restarting
// the capture on that display (sent size and pointer placement follow), bad choices without effect, and
// the displays changing under a running session.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/screen/FakeWebRtc.h"
#include "tests/support/EventLoop.h"
#include "tests/support/RecordingInputEventPoster.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRect>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::FakeDataChannel;
using test::FakeScreenCapture;
using test::FakeWebRtcFactory;

// The two areas touch at x = 2560, and the right one sits 200 lower, so a test that mixes up the
// displays or drops an offset gets different numbers.
const CaptureDisplay kLeft{QStringLiteral("left"), 0, 0, 2560, 1440, true};
const CaptureDisplay kRight{QStringLiteral("right"), 2560, 200, 1280, 1024, false};

// Runs the work on a thread of its own and waits for it, so lambdas may capture locals by
// reference. The calling thread is blocked meanwhile: whatever the work posts to it is handled
// only in a later pumpFor.
void onLibraryThread(const std::function<void()>& work) { std::thread(work).join(); }

// Leaves out the id and the primary flag, so comparisons are about geometry alone.
QRect areaOf(const CaptureDisplay& display) { return {display.x, display.y, display.width, display.height}; }

// Each test begins with a started ScreenWebRTC that shows the left display and has one open
// channel. Tests speak as the supporter through fromSupporter, and read the effects from the
// capture's record, the source's output size, the posted input events and received().
class ScreenDisplays : public ::testing::Test {
 protected:
  ScreenDisplays()
      : record_(std::make_shared<FakeScreenCapture::Record>()),
        poster_(std::make_shared<test::RecordingInputEventPoster>()),
        injector_(std::make_shared<RemoteInputInjector>(poster_)) {
    auto capture = std::make_unique<FakeScreenCapture>(record_);
    // The list must be in place before start(), as the first display in it is the one captured.
    capture->displayList = {kLeft, kRight};
    // Taken before the move below, which leaves the local pointer empty.
    capture_ = capture.get();
    screen_ = std::make_unique<ScreenWebRTC>(injector_, [this]() -> WebRtcFactory& { return factory_; },
                                             std::move(capture));
    screen_->onSupporterMessage = [this](const QJsonObject& message) { forwarded_ << message; };
    screen_->start({});
    // Lets the start finish on the event loop; the peer connection in factory_.pc is dereferenced
    // right after.
    test::pumpFor(20ms);
    channel_ = std::make_shared<FakeDataChannel>();
    onLibraryThread([&] { factory_.pc->delegate->didOpenDataChannel(channel_); });
    test::pumpFor(20ms);
  }
  // Stops while the members that the callbacks use still exist, then lets work already queued run
  // before they are destroyed.
  ~ScreenDisplays() override { screen_->stop(); test::pumpFor(10ms); }

  // Every message the supporter got, decoded.
  QList<QJsonObject> received() {
    // The channel is also used from other threads, so its list is read under its mutex and a
    // decoded copy is handed out.
    std::lock_guard lock(channel_->mutex);
    QList<QJsonObject> messages;
    for (const QByteArray& text : channel_->sent) messages << QJsonDocument::fromJson(text).object();
    return messages;
  }
  // Delivers the text as the library would, off the main thread, then pumps so that its effects
  // are visible when this returns.
  void fromSupporter(const QByteArray& text) {
    onLibraryThread([&] { channel_->receive(text); });
    test::pumpFor(20ms);
  }
  // Sends a click at fractions of the shown area (0 to 1) through the channel and returns where
  // the first resulting event landed, in the poster's coordinates. (-1, -1) means that nothing was
  // posted.
  QPointF clickAt(double x, double y) {
    RemoteInput input;
    input.kind = RemoteInput::Kind::click;
    input.x = x;
    input.y = y;
    // Without this, a click that posts nothing would return the position of an earlier one.
    poster_->events.clear();
    fromSupporter(input.encode());
    return poster_->events.empty() ? QPointF(-1, -1) : poster_->events.front().position;
  }

  // Declared before screen_ and so destroyed after it: the screen's factory lambda returns a
  // reference to this member.
  FakeWebRtcFactory factory_;
  std::shared_ptr<FakeScreenCapture::Record> record_;
  // Not owned here: the capture was moved into screen_. Tests use it to change the display list
  // and to raise its callbacks.
  FakeScreenCapture* capture_ = nullptr;
  std::shared_ptr<test::RecordingInputEventPoster> poster_;
  std::shared_ptr<RemoteInputInjector> injector_;
  std::unique_ptr<ScreenWebRTC> screen_;
  std::shared_ptr<FakeDataChannel> channel_;
  QList<QJsonObject> forwarded_;
};

TEST_F(ScreenDisplays, AnOpenedChannelHearsOfEveryDisplayAndTheFirstIsShown) {
  const QList<QJsonObject> messages = received();
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].value("kind").toString(), "displays");
  EXPECT_EQ(messages[0].value("current").toString(), "left");
  const QJsonArray list = messages[0].value("displays").toArray();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[1].toObject(), (QJsonObject{{"id", "right"}, {"name", "right"}, {"x", 2560}, {"y", 200},
                                             {"width", 1280}, {"height", 1024}, {"primary", false}}));
  EXPECT_EQ(areaOf(record_->area), areaOf(kLeft));
  // 2560x1440 is scaled by 0.75 to a width of 1920, which keeps its proportions.
  EXPECT_EQ(factory_.source->outputSize, QSize(1920, 1080));
  // Half of 2560x1440, not half of the 1920x1080 that is sent: scaling the picture must not move
  // the pointer.
  EXPECT_EQ(clickAt(0.5, 0.5), QPointF(1280, 720));

  // A second "input" channel is closed unannounced; the first is not told again.
  auto second = std::make_shared<FakeDataChannel>();
  onLibraryThread([&] { factory_.pc->delegate->didOpenDataChannel(second); });
  test::pumpFor(20ms);
  EXPECT_TRUE(second->sent.isEmpty());
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(received().size(), 1);
}

TEST_F(ScreenDisplays, ChoosingADisplayRestartsTheCaptureThereAndPlacesThePointerOnIt) {
  fromSupporter(R"({"kind":"selectDisplay","id":"right"})");
  // One start from start() and one from the switch, with a single stop between them.
  EXPECT_EQ(record_->starts, 2);
  EXPECT_EQ(record_->stops, 1);
  EXPECT_TRUE(record_->running);
  EXPECT_EQ(areaOf(record_->area), areaOf(kRight));
  // Narrower than 1920, so it is sent as it is, not enlarged.
  EXPECT_EQ(factory_.source->outputSize, QSize(1280, 1024));
  // The size alone; the display's offset shows only in the click position below.
  EXPECT_EQ(injector_->screenSize(), QSizeF(1280, 1024));
  // The display's corner plus half its size: (3200, 712).
  EXPECT_EQ(clickAt(0.5, 0.5), QPointF(2560 + 640, 200 + 512));
  ASSERT_EQ(received().size(), 2);
  EXPECT_EQ(received().last().value("current").toString(), "right");

  fromSupporter(R"({"kind":"selectDisplay","id":"all"})");
  // The rectangle around both displays: the right edge is 2560 + 1280 = 3840, and the bottom is
  // the larger of 1440 and 200 + 1024 = 1224.
  EXPECT_EQ(areaOf(record_->area), QRect(0, 0, 3840, 1440));
  // 3840 is halved to 1920, and so 1440 to 720.
  EXPECT_EQ(factory_.source->outputSize, QSize(1920, 720));
  // 0.75 * 3840 = 2880, which lies on the right display.
  EXPECT_EQ(clickAt(0.75, 0.5), QPointF(2880, 720));
  EXPECT_EQ(received().last().value("current").toString(), "all");

  // Images of the restarted capture reach the source.
  const std::size_t pushed = factory_.source->pushed.size();
  onLibraryThread([&] { EXPECT_TRUE(capture_->deliver()); });
  test::pumpFor(20ms);
  EXPECT_EQ(factory_.source->pushed.size(), pushed + 1);
  EXPECT_TRUE(forwarded_.isEmpty()) << "the display choice never reaches the session";
}

TEST_F(ScreenDisplays, FullResolutionSendsTheShownAreaAtItsOwnSizeUntilGivenUp) {
  EXPECT_EQ(received().first().value("fullResolution"), QJsonValue(false));
  fromSupporter(R"({"kind":"fullResolution","on":true})");
  EXPECT_EQ(factory_.source->outputSize, QSize(2560, 1440));
  EXPECT_EQ(record_->starts, 1) << "the size changes without a new capture";
  EXPECT_EQ(received().last().value("fullResolution"), QJsonValue(true));
  EXPECT_EQ(clickAt(0.5, 0.5), QPointF(1280, 720)) << "positions stay fractions of the display";

  // Another display keeps the choice; all side by side (3840 wide) fits the limit as it is.
  fromSupporter(R"({"kind":"selectDisplay","id":"right"})");
  EXPECT_EQ(factory_.source->outputSize, QSize(1280, 1024));
  fromSupporter(R"({"kind":"selectDisplay","id":"all"})");
  EXPECT_EQ(factory_.source->outputSize, QSize(3840, 1440));
  EXPECT_EQ(received().last().value("fullResolution"), QJsonValue(true));

  fromSupporter(R"({"kind":"fullResolution","on":false})");
  // "all" is still shown, so its 3840x1440 is halved again.
  EXPECT_EQ(factory_.source->outputSize, QSize(1920, 720));
  EXPECT_EQ(received().last().value("fullResolution"), QJsonValue(false));

  // Malformed choices change nothing and are not announced.
  const qsizetype announced = received().size();
  // A number is not taken for a boolean, and a missing value is not taken for false. The last
  // message would be valid but for its length; it says true, so accepting it would show as
  // 3840x1440 below.
  for (const QByteArray& message : {QByteArray(R"({"kind":"fullResolution","on":1})"),
                                    QByteArray(R"({"kind":"fullResolution"})"),
                                    QByteArray(R"({"kind":"fullResolution","on":false})"),  // already off
                                    QByteArray(R"({"kind":"fullResolution","on":true,"pad":")") +
                                        QByteArray(300, 'x') + QByteArray(R"("})")}) {
    fromSupporter(message);
  }
  EXPECT_EQ(factory_.source->outputSize, QSize(1920, 720));
  EXPECT_EQ(received().size(), announced);
  EXPECT_TRUE(forwarded_.isEmpty()) << "the choice never reaches the session";
}

TEST_F(ScreenDisplays, BadOrUselessChoicesHaveNoEffect) {
  // Names a display that exists and is not shown, so only the length can be the reason to ignore
  // it.
  const QByteArray tooLong = R"({"kind":"selectDisplay","id":"right","pad":")" + QByteArray(1100, 'x') + R"("})";
  // An unknown id, an id of the wrong type, no id, the display already shown, and a message that
  // is too long.
  for (const QByteArray& message : {QByteArray(R"({"kind":"selectDisplay","id":"middle"})"),
                                    QByteArray(R"({"kind":"selectDisplay","id":1})"),
                                    QByteArray(R"({"kind":"selectDisplay"})"),
                                    QByteArray(R"({"kind":"selectDisplay","id":"left"})"),  // already shown
                                    tooLong}) {
    // The first 60 bytes tell the cases apart and keep the padding out of the failure output.
    SCOPED_TRACE(message.left(60).toStdString());
    fromSupporter(message);
    EXPECT_EQ(record_->starts, 1);
    EXPECT_EQ(received().size(), 1);
    // The pointer still goes to the left display; had "right" been taken, this would be (3200,
    // 712).
    EXPECT_EQ(clickAt(0.5, 0.5), QPointF(1280, 720));
  }
  // Refused choices are swallowed, not passed on as messages for the session.
  EXPECT_TRUE(forwarded_.isEmpty());
}

// The counts run through the whole test: starts go 1, 2, 3, 4 and announcements 1 to 5, so a step
// added in between shifts the numbers after it.
TEST_F(ScreenDisplays, ChangedDisplaysAreAnnouncedAndARemovedShownDisplayGivesWayToTheFirst) {
  fromSupporter(R"({"kind":"selectDisplay","id":"right"})");
  ASSERT_EQ(record_->starts, 2);

  // The same list again (a change elsewhere): nothing is sent, nothing restarts.
  capture_->onDisplaysChanged();
  EXPECT_EQ(received().size(), 2);
  EXPECT_EQ(record_->starts, 2);

  // A third display plugged in: announced, the capture goes on as it was.
  const CaptureDisplay third{QStringLiteral("third"), 3840, 0, 800, 600, false};
  capture_->displayList = {kLeft, kRight, third};
  // Called on the test's own thread and checked without pumping: the announcement is sent before
  // the call returns.
  capture_->onDisplaysChanged();
  ASSERT_EQ(received().size(), 3);
  EXPECT_EQ(received().last().value("displays").toArray().size(), 3);
  EXPECT_EQ(received().last().value("current").toString(), "right");
  EXPECT_EQ(record_->starts, 2);

  // The shown display unplugged: back to the first, announced.
  capture_->displayList = {kLeft, third};
  capture_->onDisplaysChanged();
  ASSERT_EQ(received().size(), 4);
  // "right" is no longer listed, so the first entry takes over, as at the start.
  EXPECT_EQ(received().last().value("current").toString(), "left");
  EXPECT_EQ(record_->starts, 3);
  EXPECT_EQ(areaOf(record_->area), areaOf(kLeft));
  EXPECT_EQ(factory_.source->outputSize, QSize(1920, 1080));
  EXPECT_EQ(clickAt(0.5, 0.5), QPointF(1280, 720));

  // The shown display changes its resolution: captured again at the new size.
  const CaptureDisplay smaller{QStringLiteral("left"), 0, 0, 1920, 1200, true};
  capture_->displayList = {smaller, third};
  capture_->onDisplaysChanged();
  // The id is still "left"; the changed size alone is enough for a restart.
  EXPECT_EQ(record_->starts, 4);
  // 1920 wide already, so nothing is scaled.
  EXPECT_EQ(factory_.source->outputSize, QSize(1920, 1200));
  EXPECT_EQ(received().last().value("displays").toArray()[0].toObject().value("height").toInt(), 1200);

  // A report that comes after stop() reaches nobody.
  auto report = capture_->onDisplaysChanged;
  screen_->stop();
  capture_->displayList = {kLeft};
  report();
  // Still five: the opened channel, the choice of "right", the third display, the unplugged one
  // and the new resolution.
  EXPECT_EQ(received().size(), 5);
}

TEST_F(ScreenDisplays, APointerOriginThatMovesWithTheLayoutIsFollowedWithoutARestart) {
  // As on wlroots: the poster's coordinates begin at the layout's corner. A display plugged in left of
  // the shown one moves that corner, not the shown display.
  capture_->originAtLayoutCorner = true;
  // The list is the same as before; the call makes the screen take up the new origin.
  capture_->onDisplaysChanged();
  // The corner of the layout is still (0, 0), so nothing moves yet.
  EXPECT_EQ(clickAt(0.5, 0.5), QPointF(1280, 720));
  const CaptureDisplay westOfIt{QStringLiteral("west"), -1920, 0, 1920, 1080, false};
  // Listed last, so the left display stays both the first and the shown one.
  capture_->displayList = {kLeft, kRight, westOfIt};
  capture_->onDisplaysChanged();
  EXPECT_EQ(record_->starts, 1) << "the shown display did not change";
  // The corner is now at x = -1920, so the shown display begins at 0 - (-1920) = 1920 in the
  // poster's coordinates, and the click adds half its width, 1280.
  EXPECT_EQ(clickAt(0.5, 0.5), QPointF(1920 + 1280, 720));
}

// A desktop that asks the person which monitor to share (the portal): one display, named as the portal
// capture names it, whose size comes only after the person answered.
TEST(ScreenDisplaysOfAPortal, OneDisplayAnnouncedWithItsSizeOnceKnownAndNothingToSwitch) {
  FakeWebRtcFactory factory;
  auto record = std::make_shared<FakeScreenCapture::Record>();
  auto capture = std::make_unique<FakeScreenCapture>(record);
  // 0x0 stands for a size that is not known yet.
  capture->displayList = {CaptureDisplay{QStringLiteral("portal"), 0, 0, 0, 0, false}};
  FakeScreenCapture* fake = capture.get();
  auto injector = std::make_shared<RemoteInputInjector>(std::make_shared<test::RecordingInputEventPoster>());
  ScreenWebRTC screen(injector, [&]() -> WebRtcFactory& { return factory; }, std::move(capture));
  screen.start({});
  test::pumpFor(20ms);
  auto channel = std::make_shared<FakeDataChannel>();
  onLibraryThread([&] { factory.pc->delegate->didOpenDataChannel(channel); });
  test::pumpFor(20ms);
  // Decodes the newest announcement afresh at each call, or gives an empty object if there is
  // none.
  const auto last = [&] {
    std::lock_guard lock(channel->mutex);
    return channel->sent.empty() ? QJsonObject() : QJsonDocument::fromJson(channel->sent.back()).object();
  };
  // An empty object unless exactly one display is listed, so an extra entry fails the comparison
  // with the expected object.
  const auto only = [](const QJsonObject& announcement) {
    const QJsonArray list = announcement.value("displays").toArray();
    return list.size() == 1 ? list[0].toObject() : QJsonObject();
  };
  EXPECT_EQ(only(last()).value("width").toInt(), 0) << "the size is not known before the person answered";

  // Reports the size as the capture would after the answer; a new announcement must follow at
  // once, without pumping.
  fake->onDisplaySize(QSize(2560, 1440));
  EXPECT_EQ(only(last()), (QJsonObject{{"id", "portal"}, {"name", "portal"}, {"x", 0}, {"y", 0}, {"width", 2560},
                                       {"height", 1440}, {"primary", false}}));
  EXPECT_EQ(last().value("current").toString(), "portal");

  // Counted only now, so that the check below is about the choices alone.
  const int starts = record->starts;
  // The display already shown, an unknown one, and "all". Only the last changes what is announced
  // as current, and it covers the same area, so no new capture is needed.
  for (const QByteArray& choice : {QByteArray(R"({"kind":"selectDisplay","id":"portal"})"),
                                   QByteArray(R"({"kind":"selectDisplay","id":"other"})"),
                                   QByteArray(R"({"kind":"selectDisplay","id":"all"})")}) {
    onLibraryThread([&] { channel->receive(choice); });
    test::pumpFor(20ms);
  }
  EXPECT_EQ(record->starts, starts) << "nothing to switch to";
  EXPECT_EQ(last().value("current").toString(), "all") << "all is the one display";
  // Stopped and pumped while the channel and the factory are still alive.
  screen.stop();
  test::pumpFor(10ms);
}

}  // namespace
}  // namespace korventa
