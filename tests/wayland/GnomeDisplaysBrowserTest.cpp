// The monitors of a GNOME desktop streamed by ScreenWebRTC with the real portal capture and input to
// headless Chromium: a headless GNOME with two virtual monitors (1920x1080 and 1280x720 right of it), both
// picked in the desktop's dialog — the announcement, a switch to the second monitor that the browser
// decodes at its size with the probe window's colour, the supporter's click landing in that window, and
// both side by side.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/wayland/PipeWireScreenCapture.h"
#include "platform/wayland/PortalInputEventPoster.h"
#include "platform/wayland/PortalRemoteDesktop.h"
#include "screen/ScreenWebRTC.h"
#include "tests/screen/AddressBoundWebRtcFactory.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/DecodedPicture.h"
#include "tests/support/EventLoop.h"
#include "tests/wayland/HeadlessGnome.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::BrowserPeer;
using test::HeadlessGnome;
using test::waitUntil;

const QString kConsentScript = QStringLiteral(KORVENTA_WAYLAND_TEST_DIR "/consent_dialog.py");
const QString kProbeWindow = QStringLiteral(KORVENTA_INPUT_PROBE_WINDOW);
const QSize kSecond(1280, 720);

using Expected = test::ExpectedColour;

RemoteInput pointerAt(RemoteInput::Kind kind, double x, double y) {
  RemoteInput input;
  input.kind = kind;
  input.x = x;
  input.y = y;
  return input;
}

class GnomeDisplaysBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    gnome_ = std::make_unique<HeadlessGnome>(QStringLiteral("us"), QList<QSize>{HeadlessGnome::monitorSize, kSecond});
    ASSERT_TRUE(gnome_->error().isEmpty()) << gnome_->error().toStdString();
    portal_ = std::make_shared<PortalRemoteDesktop>(gnome_->bus(QStringLiteral("agent")));
    injector_ = std::make_shared<RemoteInputInjector>(std::make_shared<PortalInputEventPoster>(portal_));
    screen_ = std::make_unique<ScreenWebRTC>(injector_, &test::loopbackWebRtcFactory,
                                             std::make_unique<PipeWireScreenCapture>(portal_, true, 1));
    screen_->onFailed = [this](SharingFailure failure) { failures_ << failure; };
    browser_.onSignal = [this](const QJsonObject& payload) { screen_->handleRemoteSignal(payload); };
    screen_->onLocalSignal = [this](const QJsonObject& payload) { browser_.sendSignal(payload); };
    screen_->start({});
    // As in a real session the supporter's offer is answered and the connection stands while the desktop's
    // dialog still waits for the person (the stream shows a black picture until then).
    ASSERT_TRUE(browser_.start(60s)) << browser_.errors().toStdString();
    ASSERT_TRUE(browser_.waitFor("channel", 30s, [](const QJsonObject& e) { return e.value("state") == "open"; }))
        << browser_.errors().toStdString();
    ASSERT_EQ(answerDialog(), QString());
  }
  void TearDown() override {
    browser_.onSignal = nullptr;
    if (screen_) screen_->stop();
    test::pumpFor(100ms);
    screen_.reset();
    portal_.reset();
    gnome_.reset();
  }

  // Both monitors picked and remote interaction allowed, as the person would in the dialog.
  QString answerDialog() {
    QProcess dialog;
    dialog.setProcessEnvironment(gnome_->environment());
    dialog.start(QStringLiteral("/usr/bin/python3"),
                 {kConsentScript, QStringLiteral("share"), QStringLiteral("--interaction"), QStringLiteral("--all-monitors")});
    if (!dialog.waitForStarted(5000)) return QStringLiteral("consent_dialog.py did not start");
    waitUntil([&] { return dialog.state() == QProcess::NotRunning; }, 30000ms);
    if (dialog.state() != QProcess::NotRunning || dialog.exitCode() != 0) {
      dialog.kill();
      dialog.waitForFinished(3000);
      return QStringLiteral("dialog: ") + QString::fromUtf8(dialog.readAllStandardError());
    }
    return {};
  }

  std::string waitForPicture(int w, int h, const std::vector<Expected>& points) {
    return test::waitForDecodedPicture(browser_, w, h, points);
  }

  std::unique_ptr<HeadlessGnome> gnome_;
  std::shared_ptr<PortalRemoteDesktop> portal_;
  std::shared_ptr<RemoteInputInjector> injector_;
  BrowserPeer browser_;
  std::unique_ptr<ScreenWebRTC> screen_;
  QList<SharingFailure> failures_;
};

TEST_F(GnomeDisplaysBrowser, SwitchesToTheSecondMonitorPlacesInputThereAndShowsBothSideBySide) {
  // The first announcement may come before the capture heard the portal's answer (one display of size 0).
  std::optional<QJsonObject> announced;
  browser_.waitFor("message", 30s, [&](const QJsonObject& event) {
    const QJsonObject message = QJsonDocument::fromJson(event.value("text").toString().toUtf8()).object();
    if (message.value("kind") != QLatin1String("displays") || message.value("displays").toArray().size() != 2) return false;
    announced = message;
    return true;
  }, 0);
  ASSERT_TRUE(announced) << "no announcement of both monitors " << failures_.size() << " failures";
  ASSERT_TRUE(failures_.isEmpty()) << failures_.size() << " failures";
  const QJsonArray listed = announced->value("displays").toArray();
  EXPECT_EQ(listed[0].toObject(), (QJsonObject{{"id", "Monitor 1"}, {"name", "Monitor 1"}, {"x", 0}, {"y", 0},
                                               {"width", 1920}, {"height", 1080}, {"primary", false}}));
  EXPECT_EQ(listed[1].toObject(), (QJsonObject{{"id", "Monitor 2"}, {"name", "Monitor 2"}, {"x", 1920}, {"y", 0},
                                               {"width", 1280}, {"height", 720}, {"primary", false}}));
  EXPECT_EQ(announced->value("current").toString(), "Monitor 1");
  // Headless mutter's background (no GNOME Shell, no wallpaper) is plain blue.
  EXPECT_EQ(waitForPicture(1920, 1080, {{0.5, 0.5, 21, 74, 122}}), "") << "the first monitor";


  std::size_t mark = browser_.events().size();
  browser_.sendOnChannel(R"({"kind":"selectDisplay","id":"Monitor 2"})");
  const std::optional<QJsonObject> switched = browser_.channelMessage("displays", mark, 15s);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->value("current").toString(), "Monitor 2");

  // The pointer in the middle of the second monitor's picture: mutter opens the probe window there.
  for (double x : {0.4, 0.5}) browser_.sendOnChannel(pointerAt(RemoteInput::Kind::move, x, 0.5).encode());
  test::pumpFor(300ms);
  ASSERT_TRUE(gnome_->attachKeyboard());
  QProcessEnvironment env;
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
  QProcess* window = gnome_->startClient(kProbeWindow, {QStringLiteral("30"), QStringLiteral("Meta-1")}, env);
  ASSERT_NE(window, nullptr);
  QStringList lines;
  const auto sawLine = [&](const QString& wanted) {
    while (window->canReadLine()) lines << QString::fromUtf8(window->readLine()).trimmed();
    return lines.contains(wanted);
  };
  ASSERT_TRUE(waitUntil([&] { return sawLine(QStringLiteral("size 1280 720")); }, 15s)) << lines.join('|').toStdString();
  // The probe window's blue-grey (its yellow bar moves across; polled until both points miss it).
  EXPECT_EQ(waitForPicture(1280, 720, {{0.1, 0.5, 40, 60, 90}, {0.9, 0.5, 40, 60, 90}}), "") << "the second monitor";
  ASSERT_TRUE(waitUntil([&] {
    browser_.sendOnChannel(pointerAt(RemoteInput::Kind::click, 0.25, 0.5).encode());
    return waitUntil([&] { return sawLine(QStringLiteral("press 1 320 360")); }, 500ms);
  }, 10s)) << lines.join('|').toStdString();

  mark = browser_.events().size();
  browser_.sendOnChannel(R"({"kind":"selectDisplay","id":"all"})");
  ASSERT_TRUE(browser_.channelMessage("displays", mark, 15s));
  // 3200x1080 is sent at 1920x648: the first monitor left of 1920, the window right of it down to 720,
  // black below it (no monitor there).
  EXPECT_EQ(waitForPicture(1920, 648, {{0.3, 0.5, 21, 74, 122}, {0.62, 0.3, 40, 60, 90}, {0.98, 0.3, 40, 60, 90},
                                       {0.8, 0.9, 0, 0, 0}}),
            "")
      << "both side by side";
  lines.clear();
  ASSERT_TRUE(waitUntil([&] {
    browser_.sendOnChannel(pointerAt(RemoteInput::Kind::click, (1920.0 + 640) / 3200, 180.0 / 1080).encode());
    return waitUntil([&] { return sawLine(QStringLiteral("press 1 640 180")); }, 500ms);
  }, 10s)) << lines.join('|').toStdString();
  EXPECT_TRUE(failures_.isEmpty()) << failures_.size() << " failures";
}

}  // namespace
}  // namespace korventa
