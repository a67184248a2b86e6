// CaptureControl alone, on the fake capture with two monitors side by side: what it captures and reports
// when it starts, for each choice of the supporter (a table), for the full-resolution choice, when the
// displays change, which images reach the sink, and that nothing comes or begins after stop().
#include "screen/CaptureControl.h"

#include "input/RemoteInputInjector.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/support/RecordingInputEventPoster.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRect>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using test::FakeScreenCapture;

const CaptureDisplay kLeft{QStringLiteral("left"), 0, 0, 2560, 1440, true};
const CaptureDisplay kRight{QStringLiteral("right"), 2560, 200, 1280, 1024, false};
// Mirrors the left one: another name, the same pixels.
const CaptureDisplay kMirror{QStringLiteral("mirror"), 0, 0, 2560, 1440, false};

QRect areaOf(const CaptureDisplay& display) { return {display.x, display.y, display.width, display.height}; }

// Runs what was posted to the main queue, and what that posted in turn.
void runPosted() {
  for (int round = 0; round < 3; ++round) QCoreApplication::sendPostedEvents();
}

class CaptureControlTest : public ::testing::Test {
 protected:
  CaptureControlTest()
      : record_(std::make_shared<FakeScreenCapture::Record>()),
        injector_(std::make_shared<RemoteInputInjector>(std::make_shared<test::RecordingInputEventPoster>())) {
    auto capture = std::make_unique<FakeScreenCapture>(record_);
    capture->displayList = {kLeft, kRight, kMirror};
    capture_ = capture.get();
    control_ = std::make_unique<CaptureControl>(std::move(capture), injector_);
    control_->onImage = [this](const CapturedImage& image) { images_.push_back(image.timestampNs); };
    control_->onSentSize = [this](QSize size) { sentSizes_.push_back(size); };
    control_->onAnnouncement = [this](const QJsonObject& message) { announced_.push_back(message); };
    control_->onFailed = [this](CaptureFailure failure) { failures_.push_back(failure); };
  }
  ~CaptureControlTest() override {
    control_->stop();
    runPosted();
  }

  void select(const char* json) { control_->selectDisplay(QJsonDocument::fromJson(json).object()); }

  std::shared_ptr<FakeScreenCapture::Record> record_;
  std::shared_ptr<RemoteInputInjector> injector_;
  FakeScreenCapture* capture_ = nullptr;
  std::unique_ptr<CaptureControl> control_;
  std::vector<std::int64_t> images_;
  std::vector<QSize> sentSizes_;
  std::vector<QJsonObject> announced_;
  std::vector<CaptureFailure> failures_;
};

TEST_F(CaptureControlTest, StartCapturesTheFirstDisplayInBandsAndAnnouncesTheList) {
  EXPECT_FALSE(control_->announcement()) << "nothing to tell before the displays are known";
  control_->start();
  EXPECT_EQ(record_->starts, 1);
  EXPECT_EQ(areaOf(record_->area), areaOf(kLeft));
  EXPECT_EQ(record_->settings.inFlight, 1);
  EXPECT_EQ(record_->settings.bandRows, 128);
  EXPECT_GT(record_->settings.bandOverlap, 0);
  EXPECT_TRUE(record_->settings.drawPointer);
  EXPECT_EQ(sentSizes_, std::vector<QSize>{QSize(1920, 1080)});
  EXPECT_EQ(injector_->screenSize(), QSizeF(2560, 1440));
  EXPECT_EQ(injector_->screenOrigin(), QPointF(0, 0));
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0].value("current").toString(), "left");
  EXPECT_EQ(announced_[0].value("displays").toArray().size(), 3);
  EXPECT_EQ(announced_[0].value("fullResolution"), QJsonValue(false));
  EXPECT_EQ(control_->announcement(), announced_[0]);

  control_->start();  // running already: nothing new
  EXPECT_EQ(record_->starts, 1);
  EXPECT_EQ(announced_.size(), 1u);
}

TEST_F(CaptureControlTest, EachChoiceOfTheSupporter) {
  struct Case {
    const char* message;
    bool restarts;
    bool announced;
    QString current;
    QRect area;
    QSize sent;
    QPointF origin;
  };
  const QRect left = areaOf(kLeft);
  const Case cases[] = {
      {R"({"kind":"selectDisplay","id":"right"})", true, true, "right", areaOf(kRight), {1280, 1024}, {2560, 200}},
      {R"({"kind":"selectDisplay","id":"all"})", true, true, "all", {0, 0, 3840, 1440}, {1920, 720}, {0, 0}},
      {R"({"kind":"selectDisplay","id":"mirror"})", false, true, "mirror", left, {1920, 1080}, {0, 0}},
      {R"({"kind":"selectDisplay","id":"left"})", false, false, "left", left, {1920, 1080}, {0, 0}},
      {R"({"kind":"selectDisplay","id":"nowhere"})", false, false, "left", left, {1920, 1080}, {0, 0}},
      {R"({"kind":"selectDisplay","id":7})", false, false, "left", left, {1920, 1080}, {0, 0}},
      {R"({"kind":"selectDisplay"})", false, false, "left", left, {1920, 1080}, {0, 0}},
      {R"({"kind":"fullResolution","id":"right"})", false, false, "left", left, {1920, 1080}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto record = std::make_shared<FakeScreenCapture::Record>();
    auto capture = std::make_unique<FakeScreenCapture>(record);
    capture->displayList = {kLeft, kRight, kMirror};
    CaptureControl control(std::move(capture), injector_);
    std::vector<QJsonObject> announced;
    std::vector<QSize> sent;
    control.onAnnouncement = [&](const QJsonObject& message) { announced.push_back(message); };
    control.onSentSize = [&](QSize size) { sent.push_back(size); };
    control.start();
    control.selectDisplay(QJsonDocument::fromJson(c.message).object());

    EXPECT_EQ(record->starts, c.restarts ? 2 : 1);
    EXPECT_EQ(record->stops, c.restarts ? 1 : 0);
    EXPECT_TRUE(record->running);
    EXPECT_EQ(areaOf(record->area), c.area);
    EXPECT_EQ(announced.size(), c.announced ? 2u : 1u);
    EXPECT_EQ(announced.back().value("current").toString(), c.current);
    EXPECT_EQ(sent.back(), c.sent);
    EXPECT_EQ(injector_->screenSize(), QSizeF(c.area.size()));
    EXPECT_EQ(injector_->screenOrigin(), c.origin);
    control.stop();
    runPosted();
    EXPECT_FALSE(record->running);
  }
}

TEST_F(CaptureControlTest, FullResolutionChangesTheSentSizeAndIsAnnounced) {
  control_->setFullResolution(true);  // before the displays are known: only remembered
  EXPECT_TRUE(sentSizes_.empty());
  EXPECT_TRUE(announced_.empty());
  control_->start();
  EXPECT_EQ(sentSizes_.back(), QSize(2560, 1440));
  EXPECT_EQ(announced_.back().value("fullResolution"), QJsonValue(true));

  const std::size_t reports = sentSizes_.size() + announced_.size();
  control_->setFullResolution(true);  // no change
  EXPECT_EQ(sentSizes_.size() + announced_.size(), reports);

  control_->setFullResolution(false);
  EXPECT_EQ(sentSizes_.back(), QSize(1920, 1080));
  EXPECT_EQ(announced_.back().value("fullResolution"), QJsonValue(false));
  EXPECT_EQ(record_->starts, 1) << "the size changes without a new capture";
}

TEST_F(CaptureControlTest, ChangedDisplaysRestartOnlyWhenTheShownAreaChanged) {
  control_->start();
  select(R"({"kind":"selectDisplay","id":"right"})");
  ASSERT_EQ(record_->starts, 2);
  const std::size_t announcements = announced_.size();

  capture_->onDisplaysChanged();  // the same list
  EXPECT_EQ(announced_.size(), announcements);

  // A display west of the others moves the layout's corner, where the poster's coordinates begin.
  capture_->originAtLayoutCorner = true;
  const CaptureDisplay west{QStringLiteral("west"), -1920, 0, 1920, 1080, false};
  capture_->displayList = {kLeft, kRight, west};
  capture_->onDisplaysChanged();
  EXPECT_EQ(record_->starts, 2);
  EXPECT_EQ(injector_->screenOrigin(), QPointF(2560 + 1920, 200));
  EXPECT_EQ(announced_.size(), announcements + 1);

  // The shown display unplugged: the first is shown again.
  capture_->displayList = {kLeft, west};
  capture_->onDisplaysChanged();
  EXPECT_EQ(record_->starts, 3);
  EXPECT_EQ(areaOf(record_->area), areaOf(kLeft));
  EXPECT_EQ(announced_.back().value("current").toString(), "left");
  EXPECT_EQ(sentSizes_.back(), QSize(1920, 1080));
}

TEST_F(CaptureControlTest, OnlyTheRunningCapturesImagesReachTheSinkAndNothingAfterStop) {
  control_->start();
  ASSERT_TRUE(capture_->deliver());
  runPosted();
  ASSERT_EQ(images_.size(), 1u);

  // An image still on its way when the capture restarts belongs to the old capture.
  ASSERT_TRUE(capture_->deliver());
  select(R"({"kind":"selectDisplay","id":"right"})");
  runPosted();
  EXPECT_EQ(images_.size(), 1u);
  ASSERT_TRUE(capture_->deliver());
  runPosted();
  EXPECT_EQ(images_.size(), 2u);

  control_->sendWholeImageNext();
  EXPECT_EQ(record_->wholeImageRequests, 1);

  // A failure while running is reported; after stop() neither images nor reports come, and the capture is
  // stopped from the main queue.
  capture_->onFailed(CaptureFailure::ended);
  EXPECT_EQ(failures_, std::vector<CaptureFailure>{CaptureFailure::ended});
  ASSERT_TRUE(capture_->deliver());
  const auto failed = capture_->onFailed;
  const auto changed = capture_->onDisplaysChanged;
  const auto sized = capture_->onDisplaySize;
  control_->stop();
  EXPECT_TRUE(record_->running) << "stop() does not wait for the capture";
  runPosted();
  EXPECT_FALSE(record_->running);
  EXPECT_EQ(images_.size(), 2u);
  failed(CaptureFailure::refused);
  changed();
  sized(QSize(800, 600));
  EXPECT_EQ(failures_.size(), 1u);
  const std::size_t announcements = announced_.size();
  select(R"({"kind":"selectDisplay","id":"left"})");
  control_->setFullResolution(true);
  control_->start();
  EXPECT_EQ(announced_.size(), announcements);
  EXPECT_EQ(record_->starts, 2);
}

// A desktop that asks the person first: one display without a size until the person answered; a start
// that the desktop refuses at once leaves the capture stopped.
TEST_F(CaptureControlTest, ADisplayWhoseSizeComesLaterAndAStartThatFails) {
  capture_->displayList = {CaptureDisplay{QStringLiteral("portal"), 0, 0, 0, 0, false}};
  control_->start();
  EXPECT_TRUE(sentSizes_.empty());
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0].value("displays").toArray()[0].toObject().value("width").toInt(), 0);

  capture_->onDisplaySize(QSize(1280, 800));
  EXPECT_EQ(sentSizes_, std::vector<QSize>{QSize(1280, 800)});
  EXPECT_EQ(injector_->screenSize(), QSizeF(1280, 800));
  EXPECT_EQ(announced_.back().value("displays").toArray()[0].toObject().value("width").toInt(), 1280);

  auto record = std::make_shared<FakeScreenCapture::Record>();
  auto refusing = std::make_unique<FakeScreenCapture>(record);
  refusing->startError = QStringLiteral("no display");
  CaptureControl control(std::move(refusing), injector_);
  control.start();
  EXPECT_EQ(record->starts, 1);
  EXPECT_FALSE(record->running);
  control.start();  // not running: it tries again
  EXPECT_EQ(record->starts, 2);
}

}  // namespace
}  // namespace korventa
