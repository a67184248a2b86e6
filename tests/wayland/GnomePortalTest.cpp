// The agent's portal backends on a real GNOME desktop (headless mutter with PipeWire, WirePlumber and
// xdg-desktop-portal-gnome, started by the test): the desktop's own consent dialog answered through
// AT-SPI, frames of the monitor at its size with moving content, the supporter's input reaching a Wayland
// client window, and the dialog cancelled.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/linux/DBusScreenLock.h"
#include "platform/wayland/PipeWireScreenCapture.h"
#include "platform/wayland/PortalInputEventPoster.h"
#include "platform/wayland/PortalRemoteDesktop.h"
#include "platform/wayland/WaylandKeymap.h"
#include "screen/ScreenWebRTC.h"
#include "session/SupporterNotices.h"
#include "tests/screen/FakeWebRtc.h"
#include "tests/support/EventLoop.h"
#include "tests/wayland/DesktopProbes.h"
#include "tests/wayland/HeadlessGnome.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace korventa {
namespace {

using test::Frames;
using test::HeadlessGnome;
using test::ProbeOutput;
using test::waitUntil;

const QString kConsentScript = QStringLiteral(KORVENTA_WAYLAND_TEST_DIR "/consent_dialog.py");
const QString kProbeWindow = QStringLiteral(KORVENTA_INPUT_PROBE_WINDOW);
const QString kAgent = QStringLiteral(KORVENTA_AGENT);
const QString kAtspiProbe = QStringLiteral(KORVENTA_ATSPI_PROBE);
const QString kGtkClickProbe = QStringLiteral(KORVENTA_WAYLAND_TEST_DIR "/gtk_click_probe.py");

class GnomePortal : public ::testing::Test {
 protected:
  void bringUp(const QString& keyboardLayout = QStringLiteral("us"),
               const QList<QSize>& monitors = {HeadlessGnome::monitorSize},
               HeadlessGnome::Compositor compositor = HeadlessGnome::Compositor::mutter) {
    gnome_ = std::make_unique<HeadlessGnome>(keyboardLayout, monitors, compositor);
    ASSERT_TRUE(gnome_->error().isEmpty()) << gnome_->error().toStdString();
    portal_ = std::make_shared<PortalRemoteDesktop>(gnome_->bus(QStringLiteral("agent")));
    notices_.watchOnlyReason = [this] {
      const bool watchOnly = portal_->state() == PortalRemoteDesktop::State::running && !portal_->canControl();
      return watchOnly ? supporternotice::WatchOnlyReason::personAllowedWatchingOnly
                       : supporternotice::WatchOnlyReason::none;
    };
    portal_->onControlAnswered = [this](bool) { notices_.controlAnswered(); };
    notices_.begin([this](const QJsonObject& message) { told_ << message; });
    notices_.channelOpened();  // the supporter's channel is open before the person answers
  }

  void TearDown() override {
    notices_.end();
    if (capture_) capture_->stop();
    capture_.reset();
    portal_.reset();
    gnome_.reset();
  }

  // Answers the desktop's dialog as the person would, while the event loop keeps running.
  QString answerDialog(const QStringList& arguments) {
    QProcess dialog;
    dialog.setProcessEnvironment(gnome_->environment());
    dialog.start(QStringLiteral("/usr/bin/python3"), QStringList{kConsentScript} + arguments);
    if (!dialog.waitForStarted(5000)) return QStringLiteral("consent_dialog.py did not start");
    waitUntil([&] { return dialog.state() == QProcess::NotRunning; }, std::chrono::milliseconds(30000));
    if (dialog.state() != QProcess::NotRunning || dialog.exitCode() != 0) {
      dialog.kill();
      dialog.waitForFinished(3000);
      return QStringLiteral("dialog: ") + QString::fromUtf8(dialog.readAllStandardError());
    }
    return {};
  }

  // The probe window, shown full screen (on the monitor of that name, which must hold the pointer; else
  // where the desktop puts it), with the seat's keyboard attached first.
  void showProbeWindow(const QString& monitor = {}) {
    ASSERT_TRUE(gnome_->attachKeyboard());
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    QProcess* window = gnome_->startClient(kProbeWindow, monitor.isEmpty() ? QStringList{} : QStringList{QStringLiteral("30"), monitor}, env);
    ASSERT_NE(window, nullptr);
    probe_ = std::make_unique<ProbeOutput>(window);
    ASSERT_TRUE(waitUntil([&] { return probe_->lines().contains(QStringLiteral("ready")); },
                          std::chrono::milliseconds(10000)));
  }

  // The agent's capture, started and allowed (with control unless told otherwise) in the desktop's
  // dialog; with `framesWanted` 0 it waits only for the session to run.
  void startSharing(QStringList answer = {QStringLiteral("share"), QStringLiteral("--interaction")},
                    int framesWanted = 20) {
    capture_ = std::make_unique<PipeWireScreenCapture>(portal_, /*withInput=*/true, /*remoteDesktopVersion=*/1);
    capture_->onDisplaySize = [this](QSize size) { sizes_ << size; };
    capture_->onFailed = [this](CaptureFailure failure) { failures_ << failure; };
    capture_->onDisplaysChanged = [this] { ++displayChanges_; };
    QString error;
    const auto display = capture_->firstDisplay(&error);
    ASSERT_TRUE(display);
    ASSERT_TRUE(capture_->start(*display, {}, [this](CapturedImage image) { frames_.add(image); }, &error));
    ASSERT_EQ(answerDialog(answer), QString());
    ASSERT_TRUE(waitUntil(
        [&] {
          const bool running = portal_->state() == PortalRemoteDesktop::State::running;
          return (framesWanted > 0 ? frames_.frames() >= framesWanted : running) || !failures_.isEmpty();
        },
        std::chrono::milliseconds(15000)))
        << frames_.frames() << " frames; portal state " << static_cast<int>(portal_->state());
    ASSERT_TRUE(failures_.isEmpty()) << failures_.size() << " failures";
  }

  // The injector of a remote session on the portal poster, with the layout read from the compositor.
  std::unique_ptr<RemoteInputInjector> makeInjector() {
    auto poster = std::make_shared<PortalInputEventPoster>(portal_);
    auto keymap = WaylandKeymap::read(gnome_->waylandSocket());
    EXPECT_NE(keymap, nullptr);
    poster->desktopTypes = [keymap](std::uint32_t keysym) { return !keymap || keymap->canType(keysym); };
    poster->onUntypable = [this](const QString& c) {
      untypable_ << c;
      notices_.reportUntypable(c);
    };
    auto injector = std::make_unique<RemoteInputInjector>(poster);
    injector->setScreenSize(QSizeF(portal_->stream()->size));
    return injector;
  }

  bool clickUntilSeen(RemoteInputInjector& injector, double x, double y, const QString& line) {
    return test::clickUntilSeen(injector, *probe_, x, y, line);
  }
  QString typeIntoProbe(RemoteInputInjector& injector, const QString& text) {
    return test::typeInto(injector, *probe_, text);
  }

  // The probe window shown full screen on the desktop's one monitor and the monitor shared with control;
  // frames at its size with the window's moving bar in them, and a click landing. Null on a failure.
  std::unique_ptr<RemoteInputInjector> shareTheMonitorWithTheProbe(HeadlessGnome::Compositor compositor) {
    bringUp(QStringLiteral("us"), {HeadlessGnome::monitorSize}, compositor);
    showProbeWindow();
    startSharing();
    if (HasFatalFailure()) return nullptr;
    auto injector = makeInjector();
    expectMonitorFramesAndAClick(*injector);
    if (HasFatalFailure()) return nullptr;
    return injector;
  }

  void expectMonitorFramesAndAClick(RemoteInputInjector& injector) {
    EXPECT_EQ(sizes_, QList<QSize>{HeadlessGnome::monitorSize});
    EXPECT_TRUE(portal_->canControl());
    {
      std::lock_guard lock(frames_.mutex);
      EXPECT_EQ(frames_.lastSize, HeadlessGnome::monitorSize);
      EXPECT_GE(frames_.distinctRows.size(), 5);
    }
    ASSERT_TRUE(clickUntilSeen(injector, 0.25, 0.5, QStringLiteral("press 1 480 540")))
        << probe_->lines().join(QLatin1Char('|')).toStdString();
  }

  std::unique_ptr<HeadlessGnome> gnome_;
  std::shared_ptr<PortalRemoteDesktop> portal_;
  std::unique_ptr<PipeWireScreenCapture> capture_;
  std::unique_ptr<ProbeOutput> probe_;
  Frames frames_;
  QList<QSize> sizes_;
  int displayChanges_ = 0;
  QList<CaptureFailure> failures_;
  QStringList untypable_;
  // What the supporter is told, as the agent wires it (app/linux/LinuxWiring.cpp).
  SupporterNotices notices_;
  QList<QJsonObject> told_;
};

TEST_F(GnomePortal, SharesTheScreenAndCarriesOutInputAfterConsent) {
  auto injector = shareTheMonitorWithTheProbe(HeadlessGnome::Compositor::mutter);
  if (!injector) return;
  // Outside the stream: clamped to its edge.
  ASSERT_TRUE(clickUntilSeen(*injector, 1.5, -0.5, QStringLiteral("press 1 1919 0")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();

  // The US layout has neither ü nor ß: GNOME would drop them; they are reported instead, the rest arrives
  // in order.
  EXPECT_EQ(typeIntoProbe(*injector, QStringLiteral("Grüße €")), QStringLiteral("Gre €"))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(untypable_, (QStringList{QStringLiteral("ü"), QStringLiteral("ß")}));
  // The supporter learns of both in one notice; nothing about watching only.
  ASSERT_TRUE(waitUntil([&] { return !told_.isEmpty(); }));
  test::pumpFor(2 * SupporterNotices::gatherTime);
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_.first().value("code").toString(), supporternotice::untypableCode);
  EXPECT_EQ(told_.first().value("characters").toString(), QStringLiteral("üß"));
  EXPECT_EQ(told_.first().value("count").toInt(), 2);

  // Released on the next turn (a start of another display right after the stop would keep it).
  capture_->stop();
  EXPECT_TRUE(waitUntil([&] { return portal_->state() == PortalRemoteDesktop::State::idle; }));
}

// The same under the whole GNOME Shell (headless, with a virtual monitor), as the person runs it.
TEST_F(GnomePortal, SharesTheScreenAndCarriesOutInputUnderGnomeShell) {
  auto injector = shareTheMonitorWithTheProbe(HeadlessGnome::Compositor::gnomeShell);
  if (!injector) return;
  EXPECT_EQ(typeIntoProbe(*injector, QStringLiteral("Hallo €")), QStringLiteral("Hallo €"))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
}

// The person locks the screen during a session under the whole GNOME Shell: the agent hears it from the
// shell, the supporter is told, their input waits (nothing reaches the lock screen's password field or the
// window behind it), and after the unlock the picture moves again and input lands.
TEST_F(GnomePortal, ALockedScreenPausesTheSupporterUntilItIsUnlocked) {
  auto injector = shareTheMonitorWithTheProbe(HeadlessGnome::Compositor::gnomeShell);
  if (!injector) return;
  DBusScreenLock lock(gnome_->bus(QStringLiteral("agent-lock")));
  // As the agent wires it (followTheScreenLock): the notice and the held input.
  lock.onLockedChanged = [&](bool locked) {
    injector->setControlAllowed(!locked);
    notices_.screenLockChanged(locked);
  };
  test::pumpFor(std::chrono::milliseconds(200));
  ASSERT_FALSE(lock.locked());
  told_.clear();

  ASSERT_TRUE(gnome_->lockScreen());
  ASSERT_TRUE(waitUntil([&] { return lock.locked(); }, std::chrono::milliseconds(5000)));
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_.first().value("code").toString(), supporternotice::screenLockedCode);
  EXPECT_TRUE(told_.first().value("locked").toBool());
  // The shared picture is the lock screen now, not the window behind it, whose bar moves on every frame
  // (~30 new rows in 1.5 s): at most the lock screen's clock turning a minute changes it.
  test::pumpFor(std::chrono::milliseconds(1500));
  const int rowsWhileLocked = [&] {
    std::lock_guard guard(frames_.mutex);
    return static_cast<int>(frames_.distinctRows.size());
  }();
  test::pumpFor(std::chrono::milliseconds(1500));
  {
    std::lock_guard guard(frames_.mutex);
    EXPECT_LE(frames_.distinctRows.size(), rowsWhileLocked + 2) << "the window behind the lock screen was seen";
  }
  EXPECT_EQ(portal_->state(), PortalRemoteDesktop::State::running);
  test::clickAt(*injector, 0.6, 0.3);
  RemoteInput typed;
  typed.kind = RemoteInput::Kind::text;
  typed.text = QStringLiteral("geheim");
  injector->handle(typed);
  test::pumpFor(std::chrono::milliseconds(500));

  ASSERT_TRUE(gnome_->unlockScreen());
  ASSERT_TRUE(waitUntil([&] { return !lock.locked(); }, std::chrono::milliseconds(5000)));
  ASSERT_EQ(told_.size(), 2);
  EXPECT_FALSE(told_.last().value("locked").toBool());
  EXPECT_FALSE(gnome_->mutterLog().contains(QStringLiteral("AuthenticationFailed")))
      << "the supporter's keys reached the lock screen";
  EXPECT_FALSE(probe_->lines().contains(QStringLiteral("press 1 1152 324")));
  EXPECT_FALSE(probe_->typedText().contains(QStringLiteral("geheim")));
  const int rowsAtUnlock = [&] {
    std::lock_guard guard(frames_.mutex);
    return static_cast<int>(frames_.distinctRows.size());
  }();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard guard(frames_.mutex);
    return frames_.distinctRows.size() >= static_cast<qsizetype>(rowsAtUnlock + 5);
  }, std::chrono::milliseconds(5000))) << "the picture did not move again after the unlock";
  ASSERT_TRUE(clickUntilSeen(*injector, 0.75, 0.5, QStringLiteral("press 1 1440 540")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
}

// With a German layout the desktop types what the layout has up to AltGr; a character that needs more
// (the fourth level of its key) is named to the supporter instead of arriving as the key's first level.
TEST_F(GnomePortal, TypesTheGermanLayoutUpToAltGrAndNamesTheRest) {
  bringUp(QStringLiteral("de"));
  showProbeWindow();
  startSharing({QStringLiteral("share"), QStringLiteral("--interaction")}, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(portal_->canControl());
  auto injector = makeInjector();
  // Into the window first, as a supporter clicks into a field before typing.
  ASSERT_TRUE(clickUntilSeen(*injector, 0.5, 0.5, QStringLiteral("press 1 960 540")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  // "—" is on the fourth level of the "-" key, "¿" on that of the "ß" key.
  EXPECT_EQ(typeIntoProbe(*injector, QStringLiteral("Grüße —€¿")), QStringLiteral("Grüße €"))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(untypable_, (QStringList{QStringLiteral("—"), QStringLiteral("¿")}));
  ASSERT_TRUE(waitUntil([&] { return !told_.isEmpty(); }));
  test::pumpFor(2 * SupporterNotices::gatherTime);
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_.first().value("code").toString(), supporternotice::untypableCode);
  EXPECT_EQ(told_.first().value("characters").toString(), QStringLiteral("—¿"));
}

TEST_F(GnomePortal, WatchOnlyAnswerIsToldToTheSupporter) {
  bringUp();
  startSharing({QStringLiteral("share")}, 0);  // "Allow remote interaction" left off
  if (HasFatalFailure()) return;
  EXPECT_FALSE(portal_->canControl());
  ASSERT_TRUE(waitUntil([&] { return !told_.isEmpty(); }));
  EXPECT_EQ(told_.first(), supporternotice::watchOnly(supporternotice::WatchOnlyReason::personAllowedWatchingOnly));
  EXPECT_EQ(told_.size(), 1);
}

// Two monitors shared in the one dialog: both are displays; the capture switches to the second without
// a new dialog, and the supporter's pointer lands on the monitor shown; "all" shows both side by side.
TEST_F(GnomePortal, SharesEveryPickedMonitorAndSwitchesBetweenThem) {
  const QSize second(1280, 720);
  bringUp(QStringLiteral("us"), {HeadlessGnome::monitorSize, second});
  startSharing({QStringLiteral("share"), QStringLiteral("--interaction"), QStringLiteral("--all-monitors")}, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(portal_->canControl());

  // Mutter lays the second monitor out right of the first.
  const CaptureDisplay first{QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false};
  const CaptureDisplay right{QStringLiteral("Monitor 2"), 1920, 0, second.width(), second.height(), false};
  ASSERT_TRUE(waitUntil([&] { return displayChanges_ > 0 && frames_.frames() > 0; }));
  QString error;
  EXPECT_EQ(capture_->displays(&error), (std::vector<CaptureDisplay>{first, right}));
  EXPECT_EQ(sizes_, QList<QSize>{HeadlessGnome::monitorSize}) << "the first monitor is shown first";
  {
    std::lock_guard lock(frames_.mutex);
    EXPECT_EQ(frames_.lastSize, HeadlessGnome::monitorSize);
  }

  // As the agent switches when the supporter picks another display: stop, then start that one.
  auto shownFrames = std::make_shared<Frames>();
  const auto switchTo = [&](const CaptureDisplay& display) {
    shownFrames = std::make_shared<Frames>();
    capture_->stop();
    ASSERT_TRUE(capture_->start(display, {}, [frames = shownFrames](CapturedImage image) { frames->add(image); },
                                &error));
  };
  switchTo(right);
  ASSERT_TRUE(waitUntil([&] { return shownFrames->frames() > 0 || !failures_.isEmpty(); }))
      << "no image of the second monitor";
  EXPECT_TRUE(failures_.isEmpty()) << failures_.size() << " failures";
  EXPECT_EQ(portal_->state(), PortalRemoteDesktop::State::running) << "the person's grant is kept";
  {
    std::lock_guard lock(shownFrames->mutex);
    EXPECT_EQ(shownFrames->lastSize, second);
  }

  // The pointer moved to the middle of the picture is on the second monitor: mutter opens the probe
  // window there (on the pointer's monitor), and a click at a quarter of the picture lands a quarter
  // into it.
  ASSERT_TRUE(gnome_->attachKeyboard());
  auto injector = makeInjector();
  injector->setScreenSize(QSizeF(second));
  RemoteInput move;
  move.kind = RemoteInput::Kind::move;
  for (double x : {0.4, 0.5}) {  // the first motion of the session may only attach the pointer
    move.x = x;
    move.y = 0.5;
    injector->handle(move);
  }
  showProbeWindow(QStringLiteral("Meta-1"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&] { return probe_->lines().contains(QStringLiteral("size 1280 720")); }))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  ASSERT_TRUE(clickUntilSeen(*injector, 0.25, 0.5, QStringLiteral("press 1 320 360")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  // The window's moving bar is in the second monitor's pictures.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(shownFrames->mutex);
    return shownFrames->distinctRows.size() >= 5;
  }));

  // Both side by side: one picture of the bounding box, the pointer landing on the monitor it is over.
  const CaptureDisplay all{QStringLiteral("all"), 0, 0, 1920 + second.width(), 1080, false};
  switchTo(all);
  ASSERT_TRUE(waitUntil([&] { return shownFrames->frames() >= 5 || !failures_.isEmpty(); }))
      << "no composed picture";
  EXPECT_TRUE(failures_.isEmpty()) << failures_.size() << " failures";
  {
    std::lock_guard lock(shownFrames->mutex);
    EXPECT_EQ(shownFrames->lastSize, QSize(all.width, all.height));
  }
  injector->setScreenSize(QSizeF(all.width, all.height));
  ASSERT_TRUE(clickUntilSeen(*injector, (1920.0 + 640) / all.width, 180.0 / all.height,
                             QStringLiteral("press 1 640 180")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();

  // And back to the first alone.
  switchTo(first);
  ASSERT_TRUE(waitUntil([&] { return shownFrames->frames() > 0 || !failures_.isEmpty(); }));
  std::lock_guard lock(shownFrames->mutex);
  EXPECT_EQ(shownFrames->lastSize, HeadlessGnome::monitorSize);
}

// The same through the agent's screen sharing (a fake WebRTC library, the real capture and input): the
// supporter's channel gets both monitors with their sizes, and their "selectDisplay" shows the second
// without a new dialog, pictures and pointer following.
TEST_F(GnomePortal, SupporterSeesEveryPickedMonitorAndChoosesOne) {
  const QSize second(1280, 720);
  bringUp(QStringLiteral("us"), {HeadlessGnome::monitorSize, second});
  test::FakeWebRtcFactory factory;
  auto injector = std::make_shared<RemoteInputInjector>(std::make_shared<PortalInputEventPoster>(portal_));
  ScreenWebRTC screen(injector, [&]() -> WebRtcFactory& { return factory; },
                      std::make_unique<PipeWireScreenCapture>(portal_, /*withInput=*/true, /*remoteDesktopVersion=*/1));
  QList<SharingFailure> failures;
  screen.onFailed = [&](SharingFailure failure) { failures << failure; };
  screen.start({});
  ASSERT_TRUE(waitUntil([&] { return factory.pc && factory.source; }));
  auto channel = std::make_shared<test::FakeDataChannel>();
  std::thread([&] { factory.pc->delegate->didOpenDataChannel(channel); }).join();
  const auto lastAnnouncement = [&] {
    std::lock_guard lock(channel->mutex);
    for (auto it = channel->sent.crbegin(); it != channel->sent.crend(); ++it) {
      const QJsonObject message = QJsonDocument::fromJson(*it).object();
      if (message.value("kind") == QLatin1String("displays")) return message;
    }
    return QJsonObject();
  };
  const auto fromSupporter = [&](const QByteArray& text) { std::thread([&] { channel->receive(text); }).join(); };

  ASSERT_EQ(answerDialog({QStringLiteral("share"), QStringLiteral("--interaction"), QStringLiteral("--all-monitors")}),
            QString());
  ASSERT_TRUE(waitUntil([&] { return lastAnnouncement().value("displays").toArray().size() == 2 || !failures.isEmpty(); }))
      << QJsonDocument(lastAnnouncement()).toJson().toStdString();
  const QJsonArray displays = lastAnnouncement().value("displays").toArray();
  EXPECT_EQ(displays[0].toObject(), (QJsonObject{{"id", "Monitor 1"}, {"name", "Monitor 1"}, {"x", 0}, {"y", 0},
                                                 {"width", 1920}, {"height", 1080}, {"primary", false}}));
  EXPECT_EQ(displays[1].toObject(), (QJsonObject{{"id", "Monitor 2"}, {"name", "Monitor 2"}, {"x", 1920}, {"y", 0},
                                                 {"width", 1280}, {"height", 720}, {"primary", false}}));
  EXPECT_EQ(lastAnnouncement().value("current").toString(), "Monitor 1");
  ASSERT_TRUE(waitUntil([&] { return !factory.source->pushed.empty(); }));
  EXPECT_EQ(factory.source->lastPushedSize, HeadlessGnome::monitorSize);

  fromSupporter(R"({"kind":"selectDisplay","id":"Monitor 2"})");
  ASSERT_TRUE(waitUntil([&] { return factory.source->lastPushedSize == second || !failures.isEmpty(); }))
      << "no picture of the second monitor";
  EXPECT_EQ(lastAnnouncement().value("current").toString(), "Monitor 2");
  EXPECT_EQ(factory.source->outputSize, second);
  EXPECT_EQ(portal_->state(), PortalRemoteDesktop::State::running) << "no new dialog";
  EXPECT_TRUE(failures.isEmpty()) << failures.size() << " failures";

  // The supporter's pointer in the middle of the picture is on the second monitor, where mutter then
  // opens the probe window; a click a quarter into the picture lands a quarter into the window.
  RemoteInput move;
  move.kind = RemoteInput::Kind::move;
  for (double x : {0.4, 0.5}) {  // the first motion of the session may only attach the pointer
    move.x = x;
    move.y = 0.5;
    fromSupporter(move.encode());
  }
  showProbeWindow(QStringLiteral("Meta-1"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&] { return probe_->lines().contains(QStringLiteral("size 1280 720")); }))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  RemoteInput click;
  click.kind = RemoteInput::Kind::click;
  click.x = 0.25;
  click.y = 0.5;
  EXPECT_TRUE(waitUntil(
      [&] {
        fromSupporter(click.encode());
        return waitUntil([&] { return probe_->lines().contains(QStringLiteral("press 1 320 360")); },
                         std::chrono::milliseconds(500));
      },
      std::chrono::milliseconds(5000)))
      << probe_->lines().join(QLatin1Char('|')).toStdString();

  screen.stop();
  EXPECT_TRUE(waitUntil([&] { return portal_->state() == PortalRemoteDesktop::State::idle; }));
}

// A GTK 4 window with one click gesture for every button: a right click right after a left click comes as
// a press and a release of each, in order, every time; none is left held.
TEST_F(GnomePortal, EveryButtonPressOfAGtkWindowIsReleased) {
  bringUp();
  ASSERT_TRUE(gnome_->attachKeyboard());
  QProcess* window = gnome_->startClient(QStringLiteral("/usr/bin/python3"), {kGtkClickProbe});
  ASSERT_NE(window, nullptr);
  probe_ = std::make_unique<ProbeOutput>(window);
  ASSERT_TRUE(waitUntil([&] { return probe_->lines().contains(QStringLiteral("ready")); },
                        std::chrono::milliseconds(10000)))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  startSharing({QStringLiteral("share"), QStringLiteral("--interaction")}, 0);
  if (HasFatalFailure()) return;
  auto injector = makeInjector();
  // The first motion after a window appears is not delivered: clicked until a whole click has arrived.
  ASSERT_TRUE(clickUntilSeen(*injector, 0.5, 0.5, QStringLiteral("release 1 960 540")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  const int before = probe_->lines().size();
  RemoteInput right;
  right.kind = RemoteInput::Kind::rightClick;
  right.x = 0.5;
  right.y = 0.5;
  constexpr int rounds = 6;
  for (int i = 0; i < rounds; ++i) {
    test::clickAt(*injector, 0.5, 0.5);
    injector->handle(right);
  }
  QStringList expected;
  for (int i = 0; i < rounds; ++i) {
    expected << QStringLiteral("press 1 960 540") << QStringLiteral("release 1 960 540")
             << QStringLiteral("press 3 960 540") << QStringLiteral("release 3 960 540");
  }
  waitUntil([&] { return probe_->lines().size() - before >= expected.size(); }, std::chrono::milliseconds(5000));
  test::pumpFor(std::chrono::milliseconds(300));  // nothing more may follow
  EXPECT_EQ(probe_->lines().mid(before), expected) << probe_->lines().mid(before).join(QLatin1Char('|')).toStdString();
}

TEST_F(GnomePortal, CancelledDialogEndsTheSharing) {
  bringUp();
  PipeWireScreenCapture capture(portal_, true, 1);
  int images = 0;
  capture.onFailed = [&](CaptureFailure failure) { failures_ << failure; };
  QString error;
  ASSERT_TRUE(capture.start(*capture.firstDisplay(&error), {}, [&](CapturedImage) { ++images; }, &error));
  ASSERT_EQ(answerDialog({QStringLiteral("cancel")}), QString());
  ASSERT_TRUE(waitUntil([&] { return !failures_.isEmpty(); }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(failures_, QList<CaptureFailure>{CaptureFailure::cancelled});
  EXPECT_EQ(images, 0);
}

TEST_F(GnomePortal, AgentWindowRunsAsNativeWaylandClient) {
  bringUp();
  QTemporaryDir config;
  ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("korventa"))));
  QFile settings(config.filePath(QStringLiteral("korventa/support.conf")));
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write("[General]\nsupport.host=127.0.0.1:9\n");  // nothing listens there: the window shows its retry
  settings.close();
  QProcessEnvironment env;
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
  env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
  QProcess* agent = gnome_->startClient(kAgent, {}, env);
  ASSERT_NE(agent, nullptr);

  // The window's status line, read through AT-SPI as a screen reader would.
  QByteArray names;
  const bool shown = waitUntil([&] {
    QProcess atspi;
    atspi.setProcessEnvironment(gnome_->environment());
    atspi.start(QStringLiteral("/usr/bin/python3"), {kAtspiProbe, QStringLiteral("names"), QStringLiteral("korventa-support")});
    atspi.waitForFinished(10000);
    names = atspi.readAllStandardOutput();
    return names.contains("Keine Verbindung zum Server");
  }, std::chrono::milliseconds(30000));
  const QByteArray log = agent->readAll();
  EXPECT_TRUE(shown) << names.toStdString() << log.toStdString();
  EXPECT_TRUE(log.contains("desktop path: portal (screen and input)")) << log.toStdString();
  EXPECT_FALSE(log.contains("Could not load the Qt platform plugin")) << log.toStdString();
}

}  // namespace
}  // namespace korventa
