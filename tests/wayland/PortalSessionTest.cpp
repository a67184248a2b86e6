// The portal session against a fake portal on a private bus: the call sequence and its options, the
// outcomes (started with control, watch only, cancelled, refused, failed, closed by the desktop), the
// kept grant, the probe of the portal's properties, the input calls, and the capture's report of an
// outcome.
#include "platform/linux/DesktopProbe.h"
#include "platform/linux/WaylandPermissions.h"
#include "platform/wayland/PipeWireScreenCapture.h"
#include "platform/wayland/PortalInputEventPoster.h"
#include "platform/wayland/PortalRemoteDesktop.h"
#include "tests/support/EventLoop.h"
#include "tests/wayland/FakePortal.h"
#include "tests/wayland/PrivateBus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QTimer>
#include <gtest/gtest.h>

#include <future>

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace korventa {
namespace {

using test::FakePortal;
using test::waitUntil;

// A private bus with the fake portal on one connection and the agent on another.
class PortalFixture : public ::testing::Test {
 protected:
  // Builds the whole chain in order: the private bus must be up, the fake portal registered and
  // the agent connected before the session is made. A test may call it again with another scene
  // once it has dropped session_ and portal_; bus_ stays the same throughout.
  void bringUp(FakePortal::Scene scene = {}) {
    ASSERT_FALSE(bus_.address().isEmpty()) << bus_.error().toStdString();
    portal_ = std::make_unique<FakePortal>(bus_.connect(QStringLiteral("fake-portal")), std::move(scene));
    ASSERT_TRUE(portal_->registered());
    agentBus_ = bus_.connect(QStringLiteral("agent"));
    ASSERT_TRUE(agentBus_.isConnected());
    session_ = std::make_shared<PortalRemoteDesktop>(agentBus_);
    // The session's callbacks only store what they are told in the fixture's fields, so a test can
    // run the event loop until a field changes and then check the values.
    session_->onStarted = [this](const PortalStream& stream, const QDBusUnixFileDescriptor& fd, bool control) {
      started_ = stream;
      fdValid_ = fd.isValid();
      control_ = control;
    };
    session_->onControlAnswered = [this](bool control) { answered_ = control; };
    session_->onFailed = [this](CaptureFailure failure) { failures_ << failure; };
  }

  // Returns on either outcome, a started session or a failure, so a test that needs the session
  // running checks started_ afterwards. Both fields must be empty beforehand: a value left from an
  // earlier run would end the wait at once.
  void startAndWait(PortalRemoteDesktop::Options options = {}) {
    session_->start(options);
    ASSERT_TRUE(waitUntil([&] { return started_.has_value() || !failures_.isEmpty(); }));
  }

  // The session goes before the portal it talks to, and both go before bus_, which is destroyed
  // with the fixture after this.
  void TearDown() override {
    session_.reset();
    portal_.reset();
  }

  test::PrivateBus bus_;
  std::unique_ptr<FakePortal> portal_;
  // QDBusConnection has no default constructor, so the member holds a placeholder until bringUp
  // assigns the agent's real connection.
  QDBusConnection agentBus_{QString()};
  std::shared_ptr<PortalRemoteDesktop> session_;
  std::optional<PortalStream> started_;
  bool fdValid_ = false;
  bool control_ = false;
  // Empty means that no answer was reported, which is different from an answer that withheld
  // control (false).
  std::optional<bool> answered_;
  QList<CaptureFailure> failures_;
};

TEST_F(PortalFixture, StartsOneCombinedSessionWithTheAgreedOptions) {
  bringUp();
  startAndWait();
  ASSERT_TRUE(started_);
  EXPECT_EQ(started_->node, 42u);
  EXPECT_EQ(started_->size, QSize(1920, 1080));
  EXPECT_TRUE(fdValid_);
  EXPECT_TRUE(control_);
  EXPECT_TRUE(session_->canControl());
  EXPECT_TRUE(failures_.isEmpty());
  // The order is part of the check: devices and sources are both selected on the one session
  // before Start, and the PipeWire connection is opened last, once the streams are granted.
  EXPECT_EQ(portal_->methods(), (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectDevices"),
                                             QStringLiteral("SelectSources"), QStringLiteral("Start"),
                                             QStringLiteral("OpenPipeWireRemote")}));
  // A combined session is created and started through RemoteDesktop, while the monitors are
  // selected through ScreenCast on that same session. The indexes are those of the method list
  // above: 0 is CreateSession, 2 SelectSources, 3 Start.
  EXPECT_EQ(portal_->calls().at(0).interface, QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
  EXPECT_EQ(portal_->calls().at(2).interface, QStringLiteral("org.freedesktop.portal.ScreenCast"));
  EXPECT_EQ(portal_->calls().at(3).interface, QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
  // Device types are a bit mask in the portal's interface: keyboard 1 plus pointer 2 makes 3.
  EXPECT_EQ(portal_->optionsOf(QStringLiteral("SelectDevices")).value(QStringLiteral("types")).toUInt(), 3u);
  // startAndWait ran with default options, which name no RemoteDesktop version 2, so no lasting
  // grant is asked for. KeepsTheGrantWhereThePortalCan covers the other case.
  EXPECT_FALSE(portal_->optionsOf(QStringLiteral("SelectDevices")).contains(QStringLiteral("persist_mode")));
  const QVariantMap sources = portal_->optionsOf(QStringLiteral("SelectSources"));
  // Source type 1 is a monitor, so windows are not offered; cursor mode 2 has the pointer drawn
  // into the frames.
  EXPECT_EQ(sources.value(QStringLiteral("types")).toUInt(), 1u);
  EXPECT_EQ(sources.value(QStringLiteral("cursor_mode")).toUInt(), 2u);
  EXPECT_EQ(sources.value(QStringLiteral("multiple")), QVariant(true));  // the person may share several monitors
  // Every call names the session the portal created.
  for (int i = 1; i < portal_->calls().size(); ++i) {
    // The loop starts at 1 because call 0 is CreateSession, which is made before there is a
    // session to name.
    EXPECT_EQ(portal_->calls().at(i).arguments.value(0).value<QDBusObjectPath>().path(), portal_->sessionPath())
        << portal_->calls().at(i).method.toStdString();
  }
}

TEST_F(PortalFixture, Outcomes) {
  struct Row {
    const char* name;
    std::map<QString, std::uint32_t> responses;
    // The portal's response code for each method named here: 1 is a cancel by the person, 2 any
    // other end. Methods that are not listed succeed, as the rows with an empty map show.
    QString failingCall;
    // Mask of the devices granted in the answer to Start, with the same bits as in the request: 3
    // is keyboard and pointer, 2 the pointer alone, 0 none.
    std::uint32_t devices;
    bool noStreams;
    std::optional<CaptureFailure> failure;  // none: started
    bool control;
  };
  // Control needs both devices, so pointer_only starts as a watch-only session. A response code of
  // 2 and an answer without streams both count as refused, while a call that fails outright counts
  // as unavailable, even as late as OpenPipeWireRemote.
  const Row rows[] = {
      {"allowed", {}, {}, 3, false, {}, true},
      {"watch_only", {}, {}, 0, false, {}, false},
      {"pointer_only", {}, {}, 2, false, {}, false},
      {"cancelled_dialog", {{QStringLiteral("Start"), 1}}, {}, 3, false, CaptureFailure::cancelled, false},
      {"refused_sources", {{QStringLiteral("SelectSources"), 2}}, {}, 3, false, CaptureFailure::refused, false},
      {"refused_session", {{QStringLiteral("CreateSession"), 2}}, {}, 3, false, CaptureFailure::refused, false},
      {"nothing_shared", {}, {}, 3, true, CaptureFailure::refused, false},
      {"portal_error", {}, QStringLiteral("SelectDevices"), 3, false, CaptureFailure::unavailable, false},
      {"no_pipewire", {}, QStringLiteral("OpenPipeWireRemote"), 3, false, CaptureFailure::unavailable, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePortal::Scene scene;
    scene.responses = row.responses;
    scene.failingCall = row.failingCall;
    scene.grantedDevices = row.devices;
    scene.noStreams = row.noStreams;
    // Without these resets startAndWait would see the previous row's outcome and return before
    // this row's session has answered.
    started_.reset();
    answered_.reset();
    failures_.clear();
    // Same order as in TearDown: the old session leaves before its portal, and bringUp then puts a
    // fresh pair on the bus.
    session_.reset();
    portal_.reset();
    bringUp(scene);
    startAndWait();
    if (!row.failure) {
      EXPECT_TRUE(started_.has_value());
      EXPECT_TRUE(failures_.isEmpty());
      EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::running);
    } else {
      EXPECT_FALSE(started_.has_value());
      EXPECT_EQ(failures_, QList<CaptureFailure>{*row.failure});
      EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::idle);
    }
    // control_ keeps its value from row to row, so the order of the rows matters: pointer_only
    // leaves it false ahead of the rows that fail.
    EXPECT_EQ(control_, row.control);
    EXPECT_EQ(session_->canControl(), row.control);
    // True only for a session that started without the control it asked for. For watch_only both
    // halves hold; for cancelled_dialog there is a failure, so it stays false although control is
    // missing there too.
    EXPECT_EQ(session_->lastAnswerWithheldControl(), !row.failure && !row.control);
    // The answer is reported to whoever shows it only when the session started.
    EXPECT_EQ(answered_, !row.failure ? std::optional<bool>(row.control) : std::nullopt);
    // Nothing further comes after the outcome.
    test::pumpFor(std::chrono::milliseconds(50));
    // A started row must still have no failure here and a failed row just its one. The loop ran
    // for 50 ms before this so that a second report would have had time to arrive.
    EXPECT_LE(failures_.size(), 1);
  }
}

TEST_F(PortalFixture, SessionClosedByTheDesktopEndsIt) {
  bringUp();
  startAndWait();
  ASSERT_TRUE(started_);
  // The fake ends the session from its side, as a desktop does when the person stops the sharing.
  // The agent has to report this as ended, and give up control with it.
  portal_->closeSession();
  ASSERT_TRUE(waitUntil([&] { return !failures_.isEmpty(); }));
  EXPECT_EQ(failures_, QList<CaptureFailure>{CaptureFailure::ended});
  EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::idle);
  EXPECT_FALSE(session_->canControl());
}

TEST_F(PortalFixture, ClosingTellsThePortalAndSilencesLateAnswers) {
  bringUp();
  startAndWait();
  ASSERT_TRUE(started_);
  session_->close();
  // The call travels over the bus, so it reaches the fake only after some turns of the event loop.
  ASSERT_TRUE(waitUntil([&] { return portal_->methods().contains(QStringLiteral("Close")); }));
  portal_->closeSession();  // a Closed after our own Close is not a failure
  // That something does not happen can only be checked after giving it time: the Closed signal has
  // to be able to arrive before the failures are counted.
  test::pumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(failures_.isEmpty());
  EXPECT_EQ(portal_->calls().last().interface, QStringLiteral("org.freedesktop.portal.Session"));
}

TEST_F(PortalFixture, WatchOnlySessionWithoutInput) {
  bringUp();
  PortalRemoteDesktop::Options options;
  options.withInput = false;
  startAndWait(options);
  ASSERT_TRUE(started_);
  EXPECT_FALSE(control_);
  EXPECT_FALSE(session_->lastAnswerWithheldControl());  // control was not asked for
  // Without input there is no SelectDevices, and the session is created and started through
  // ScreenCast instead of RemoteDesktop. With one call fewer, Start is at index 2.
  EXPECT_EQ(portal_->methods(), (QStringList{QStringLiteral("CreateSession"), QStringLiteral("SelectSources"),
                                             QStringLiteral("Start"), QStringLiteral("OpenPipeWireRemote")}));
  EXPECT_EQ(portal_->calls().at(0).interface, QStringLiteral("org.freedesktop.portal.ScreenCast"));
  EXPECT_EQ(portal_->calls().at(2).interface, QStringLiteral("org.freedesktop.portal.ScreenCast"));
}

TEST_F(PortalFixture, KeepsTheGrantWhereThePortalCan) {
  FakePortal::Scene scene;
  // The scene's version is what the fake portal offers; the version in the options below is what
  // the session is told. Both are 2 here, the first RemoteDesktop version with restore tokens.
  scene.remoteDesktopVersion = 2;
  scene.restoreToken = QStringLiteral("grant-2");
  bringUp(scene);
  QString saved;
  // The token callbacks are set after bringUp, which creates the session, and before the start,
  // which reads the stored token for its SelectDevices call.
  session_->loadRestoreToken = [] { return QStringLiteral("grant-1"); };
  session_->saveRestoreToken = [&](const QString& token) { saved = token; };
  PortalRemoteDesktop::Options options;
  options.remoteDesktopVersion = 2;
  startAndWait(options);
  ASSERT_TRUE(started_);
  const QVariantMap devices = portal_->optionsOf(QStringLiteral("SelectDevices"));
  // Persist mode 2 asks for a grant that lasts until it is revoked. The stored token goes out with
  // the request, and the token in the answer takes its place: grant-1 is sent, grant-2 is saved.
  EXPECT_EQ(devices.value(QStringLiteral("persist_mode")).toUInt(), 2u);
  EXPECT_EQ(devices.value(QStringLiteral("restore_token")).toString(), QStringLiteral("grant-1"));
  EXPECT_EQ(saved, QStringLiteral("grant-2"));
}

// The probe blocks on its calls (as it may in the agent, where the portal is another process); here the
// fake answers from this thread's event loop, so the probe runs on a thread of its own.
PortalOffer probeFromAnotherThread(const QDBusConnection& bus) {
  // The connection is captured by value, so the other thread has a handle of its own to the same
  // connection.
  std::future<PortalOffer> offer = std::async(std::launch::async, [bus] { return probePortal(bus); });
  // Waiting with get() alone would deadlock: the probe waits for the fake's reply, and the fake
  // can reply only while this thread runs its event loop. A wait of zero seconds just asks whether
  // the result is there.
  waitUntil([&] { return offer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::milliseconds(30000));
  return offer.get();
}

TEST_F(PortalFixture, ProbeReadsThePortalsOffer) {
  FakePortal::Scene scene;
  scene.deviceTypes = 3;
  bringUp(scene);
  const PortalOffer offer = probeFromAnotherThread(agentBus_);
  // Versions and masks that the test does not set are the fake scene's defaults; only deviceTypes
  // is set above.
  EXPECT_EQ(offer.screenCastVersion, 4u);
  EXPECT_EQ(offer.sourceTypes, 7u);
  EXPECT_EQ(offer.cursorModes, 7u);
  EXPECT_EQ(offer.remoteDesktopVersion, 1u);
  EXPECT_EQ(offer.deviceTypes, 3u);

  FakePortal::Scene screenCastOnly;
  screenCastOnly.remoteDesktopVersion = 0;
  // The first fake goes before the second comes, because a name on the bus has one owner at a
  // time.
  portal_.reset();
  portal_ = std::make_unique<FakePortal>(bus_.connect(QStringLiteral("fake-portal-2")), screenCastOnly);
  const PortalOffer watchOnly = probeFromAnotherThread(agentBus_);
  EXPECT_EQ(watchOnly.screenCastVersion, 4u);
  EXPECT_EQ(watchOnly.remoteDesktopVersion, 0u);
  // Without RemoteDesktop there are no devices to offer, so the probe leaves the mask at 0, just
  // as a version of 0 stands for an interface that is not there.
  EXPECT_EQ(watchOnly.deviceTypes, 0u);

  portal_.reset();
  EXPECT_EQ(probeFromAnotherThread(agentBus_).screenCastVersion, 0u);  // no portal on the bus
}

TEST_F(PortalFixture, PermissionsTellWhatIsMissing) {
  bringUp();
  DesktopChoice choice{DesktopPath::portal, true};
  // The choice is read through the callback at each question, so assigning to choice below changes
  // the answers of this same object.
  WaylandPermissions permissions([&] { return choice; }, session_);
  EXPECT_TRUE(permissions.screenCaptureGranted());
  EXPECT_TRUE(permissions.accessibilityGranted());

  choice = {DesktopPath::portal, false};  // no RemoteDesktop: watch only
  EXPECT_TRUE(permissions.screenCaptureGranted());
  EXPECT_FALSE(permissions.accessibilityGranted());

  choice = {DesktopPath::none, false};  // no portal
  EXPECT_FALSE(permissions.screenCaptureGranted());
  EXPECT_FALSE(permissions.accessibilityGranted());

  // The person allowed watching only: control is missing while that session runs.
  choice = {DesktopPath::portal, true};
  // bringUp makes a new session_, so the answers after this come from a second WaylandPermissions
  // built on that session.
  session_.reset();
  portal_.reset();
  FakePortal::Scene watchOnly;
  watchOnly.grantedDevices = 0;
  bringUp(watchOnly);
  WaylandPermissions afterAnswer([&] { return choice; }, session_);
  startAndWait();
  EXPECT_FALSE(afterAnswer.accessibilityGranted());
  EXPECT_TRUE(afterAnswer.screenCaptureGranted());
  // After it the window goes back to the device ID and code: the next session asks again.
  session_->close();
  // The withheld answer counts only as long as its session lasts; afterwards the desktop's offer
  // alone decides, and that includes control.
  EXPECT_TRUE(afterAnswer.accessibilityGranted());
}

TEST_F(PortalFixture, InputGoesToTheSessionAsPortalCalls) {
  bringUp();
  PortalInputEventPoster poster(session_);
  using T = InputEvent::Type;
  // Before the session runs nothing is sent.
  poster.post(InputEvent::mouse(T::mouseMoved, {10, 10}));
  startAndWait();
  ASSERT_TRUE(started_);
  // Stands in for a keyboard layout that has every character except ä, whose typed events must end
  // in onUntypable.
  poster.desktopTypes = [](std::uint32_t keysym) { return keysym != XKB_KEY_adiaeresis; };
  QStringList untypable;
  poster.onUntypable = [&](const QString& c) { untypable << c; };

  // The position lies beyond the 1920 points of the stream, so x is clamped to 1919, while the
  // half point in y stays. The press first moves the pointer there; the release at the same place
  // does not.
  poster.post(InputEvent::mouse(T::leftMouseDown, {2500, 540.5}));
  poster.post(InputEvent::mouse(T::leftMouseUp, {2500, 540.5}));
  // One step is 100 px: -250 gives two steps towards the bottom, sent as +2 on the vertical axis
  // 0, and the 50 px left over are carried.
  poster.post(InputEvent::scroll(-250, 0));
  // The modifier encloses the key: Ctrl goes down before c and up after it, so this press and
  // release make four calls.
  poster.post(InputEvent::key(T::keyDown, 8, InputFlags::control));
  poster.post(InputEvent::key(T::keyUp, 8, InputFlags::control));
  poster.post(InputEvent::key(T::keyDown, 36, 0));
  poster.post(InputEvent::typed(T::keyDown, QStringLiteral("ß")));
  poster.post(InputEvent::typed(T::keyUp, QStringLiteral("ß")));
  poster.post(InputEvent::typed(T::keyDown, QStringLiteral("ä")));
  poster.post(InputEvent::typed(T::keyUp, QStringLiteral("ä")));
  // Five calls set the session up. The input adds 11: one motion, two for the button, one for the
  // wheel, four for Ctrl+C, one for Enter (pressed only) and two for ß. The mouse move before the
  // start and both events for ä add none.
  const int expectedCalls = 5 + 11;
  ASSERT_TRUE(waitUntil([&] { return portal_->calls().size() >= expectedCalls; }));
  // The wait above ends at the expected count; this gives a surplus call time to arrive, so that
  // the size check below would catch it.
  test::pumpFor(std::chrono::milliseconds(50));

  struct Expected {
    const char* method;
    QVariantList arguments;  // after the session and the options
  };
  // The first argument of a motion is the PipeWire node of the stream, as its coordinates are
  // relative to that stream. For buttons and keys the last argument is 1 for pressed and 0 for
  // released.
  const Expected expected[] = {
      {"NotifyPointerMotionAbsolute", {42u, 1919.0, 540.5}},
      {"NotifyPointerButton", {BTN_LEFT, 1u}},
      // No motion to where the pointer already is between the press and its release.
      {"NotifyPointerButton", {BTN_LEFT, 0u}},
      {"NotifyPointerAxisDiscrete", {0u, 2}},
      {"NotifyKeyboardKeycode", {KEY_LEFTCTRL, 1u}},
      {"NotifyKeyboardKeysym", {XKB_KEY_c, 1u}},
      {"NotifyKeyboardKeysym", {XKB_KEY_c, 0u}},
      {"NotifyKeyboardKeycode", {KEY_LEFTCTRL, 0u}},
      {"NotifyKeyboardKeycode", {KEY_ENTER, 1u}},
      {"NotifyKeyboardKeysym", {XKB_KEY_ssharp, 1u}},
      {"NotifyKeyboardKeysym", {XKB_KEY_ssharp, 0u}},
  };
  const QList<FakePortal::Call> calls = portal_->calls().mid(5);
  ASSERT_EQ(calls.size(), static_cast<int>(std::size(expected)));
  for (int i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].method, QString::fromLatin1(expected[i].method));
    EXPECT_EQ(calls[i].interface, QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
    EXPECT_EQ(calls[i].arguments.value(0).value<QDBusObjectPath>().path(), portal_->sessionPath());
    // mid(2) skips the session path, checked just above, and the options map.
    EXPECT_EQ(calls[i].arguments.mid(2), expected[i].arguments);
  }
  // The character the layout lacks was reported, not sent as a keysym the desktop would drop.
  EXPECT_EQ(untypable, QStringList{QStringLiteral("ä")});
}

TEST_F(PortalFixture, CaptureReportsTheOutcome) {
  struct Row {
    const char* name;
    std::map<QString, std::uint32_t> responses;
    bool closeAfterStart;
    CaptureFailure failure;
  };
  const Row rows[] = {
      {"cancelled", {{QStringLiteral("Start"), 1}}, false, CaptureFailure::cancelled},
      {"refused", {{QStringLiteral("SelectDevices"), 2}}, false, CaptureFailure::refused},
      {"closed_by_the_desktop", {}, true, CaptureFailure::ended},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session_.reset();
    portal_.reset();
    FakePortal::Scene scene;
    scene.responses = row.responses;
    scene.size = QSize(1280, 800);
    bringUp(scene);
    // The capture drives the fixture's session itself, so this test calls its start and not
    // startAndWait; the other arguments ask for input and give RemoteDesktop version 1.
    PipeWireScreenCapture capture(session_, true, 1);
    QString error;
    const std::optional<CaptureDisplay> display = capture.firstDisplay(&error);
    ASSERT_TRUE(display);
    EXPECT_EQ(display->width, 0);  // known only once the person agreed
    QList<QSize> sizes;
    QList<CaptureFailure> failures;
    capture.onDisplaySize = [&](QSize size) { sizes << size; };
    capture.onFailed = [&](CaptureFailure failure) { failures << failure; };
    int images = 0;
    ASSERT_TRUE(capture.start(*display, {}, [&](CapturedImage) { ++images; }, &error));
    if (row.closeAfterStart) {
      // The size is reported once the session has started, so waiting for it makes sure that the
      // desktop closes a running session and not one still being set up.
      ASSERT_TRUE(waitUntil([&] { return !sizes.isEmpty(); }));
      portal_->closeSession();
    }
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }));
    EXPECT_EQ(failures, QList<CaptureFailure>{row.failure});
    EXPECT_EQ(images, 0);
    // A session that was cancelled or refused has no stream and so reports no size; the one that
    // started reports the scene's 1280x800 exactly once.
    EXPECT_EQ(sizes, row.closeAfterStart ? QList<QSize>{QSize(1280, 800)} : QList<QSize>{});
    EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::idle);
    capture.stop();
  }
}

// A PipeWire connection that is broken: pipewiresrc gives up after its own 30 s timeout, and the main
// thread keeps running meanwhile.
TEST_F(PortalFixture, CaptureReportsABrokenStreamWithoutBlocking) {
  bringUp();
  PipeWireScreenCapture capture(session_, true, 1);
  QList<CaptureFailure> failures;
  capture.onFailed = [&](CaptureFailure failure) { failures << failure; };
  QString error;
  ASSERT_TRUE(capture.start(*capture.firstDisplay(&error), {}, [](CapturedImage) {}, &error));
  // Counts turns of the event loop by a 100 ms timer. About 30 s of waiting gives some 300 turns
  // if the loop runs freely; a main thread blocked for that time would stay far below the 100
  // asked for.
  int loopTurns = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++loopTurns; });
  ticker.start(100);
  // The limit is twice the 30 s after which the stream gives up, so a slow machine still gets its
  // failure in time.
  ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, std::chrono::milliseconds(60000)));
  EXPECT_EQ(failures, QList<CaptureFailure>{CaptureFailure::unavailable});
  EXPECT_GT(loopTurns, 100);  // the event loop went on during the ~30 s
  EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::idle);
}

}  // namespace
}  // namespace korventa

namespace korventa {
namespace {

// Two monitors shared in the dialog, listed as GNOME 43 lists them (the right one first): two displays in
// layout order; another display of the same session is read through a PipeWire connection of its own
// without a new dialog, and the pointer goes to the stream shown; a stop that no start follows ends the
// session on the next turn.
TEST_F(PortalFixture, CaptureSwitchesBetweenTheSharedMonitorsOfOneSession) {
  FakePortal::Scene scene;
  // Each stream is a node with its place in the layout. Node 40, the right monitor, is listed
  // first on purpose: the order of the list and the order of the layout differ.
  scene.streams = {{40, QRect(1920, 0, 1280, 720)}, {38, QRect(0, 0, 1920, 1080)}};
  bringUp(scene);
  PipeWireScreenCapture capture(session_, true, 1);
  PortalInputEventPoster poster(session_);
  QList<QSize> sizes;
  QList<CaptureFailure> failures;
  int displayChanges = 0;
  capture.onDisplaySize = [&](QSize size) { sizes << size; };
  capture.onFailed = [&](CaptureFailure failure) { failures << failure; };
  capture.onDisplaysChanged = [&] { ++displayChanges; };
  QString error;
  ASSERT_TRUE(capture.start(*capture.firstDisplay(&error), {}, [](CapturedImage) {}, &error));
  ASSERT_TRUE(waitUntil([&] { return displayChanges > 0 || !failures.isEmpty(); }));
  ASSERT_TRUE(failures.isEmpty()) << failures.size() << " failures";
  // The names count in layout order, so node 38 at x = 0 becomes Monitor 1 although the portal
  // listed it second.
  const CaptureDisplay left{QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false};
  const CaptureDisplay right{QStringLiteral("Monitor 2"), 1920, 0, 1280, 720, false};
  EXPECT_EQ(capture.displays(&error), (std::vector<CaptureDisplay>{left, right}));
  EXPECT_EQ(sizes, QList<QSize>{QSize(1920, 1080)}) << "the first in layout order is shown first";
  EXPECT_EQ(session_->stream()->node, 38u);

  const auto remotes = [&] { return portal_->methods().count(QStringLiteral("OpenPipeWireRemote")); };
  // Searches from the newest call back, because setup calls and earlier motions are in the same
  // list. The result leaves out the session and the options: node, x, y.
  const auto lastMotion = [&] {
    for (auto it = portal_->calls().crbegin(); it != portal_->calls().crend(); ++it) {
      if (it->method == QLatin1String("NotifyPointerMotionAbsolute")) return it->arguments.mid(2);
    }
    return QVariantList();
  };
  // Posts one move and waits for the fake to record a further call, so that the motion returned is
  // the new one and not that of the step before.
  const auto moveTo = [&](QPointF position) {
    const int before = portal_->calls().size();
    poster.post(InputEvent::mouse(InputEvent::Type::mouseMoved, position));
    waitUntil([&] { return portal_->calls().size() > before; });
    return lastMotion();
  };
  EXPECT_EQ(moveTo({320, 360}), (QVariantList{38u, 320.0, 360.0}));

  struct Step {
    const char* name;
    CaptureDisplay display;
    // The combined display shows both streams at once and so opens two connections, a single
    // monitor one.
    int newRemotes;  // one PipeWire connection per stream shown
    QPointF position;
    QVariantList motion;  // node, x, y
  };
  // Positions are relative to the display shown and must come out relative to one stream. In the
  // combined display x = 2560 lies 640 points into the right monitor, which begins at 1920, so
  // node 40 gets 640. For the right monitor alone, (1500, 800) is clamped to (1279, 719).
  const Step steps[] = {
      {"second", right, 1, {320, 360}, {40u, 320.0, 360.0}},
      {"second_clamped", right, 1, {1500, 800}, {40u, 1279.0, 719.0}},
      {"all_on_the_right", {QStringLiteral("all"), 0, 0, 3200, 1080, false}, 2, {1920 + 640, 180}, {40u, 640.0, 180.0}},
      {"all_on_the_left", {QStringLiteral("all"), 0, 0, 3200, 1080, false}, 2, {100, 900}, {38u, 100.0, 900.0}},
      {"first_again", left, 1, {1900, 1000}, {38u, 1900.0, 1000.0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = remotes();
    // As the agent switches: stop, then start in the same turn.
    capture.stop();
    // Starting in the same turn as the stop keeps the session: its end is due only on the next
    // turn, and this start takes it over with the grant already given.
    ASSERT_TRUE(capture.start(step.display, {}, [](CapturedImage) {}, &error));
    // The new connections must be open before the pointer moves, since moveTo counts calls of any
    // kind and would take an OpenPipeWireRemote for its motion.
    ASSERT_TRUE(waitUntil([&] { return remotes() == before + step.newRemotes; }));
    EXPECT_EQ(moveTo(step.position), step.motion);
    EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::running);
  }
  EXPECT_FALSE(portal_->methods().contains(QStringLiteral("Close")));
  EXPECT_EQ(portal_->methods().count(QStringLiteral("Start")), 1) << "one dialog for every switch";
  EXPECT_TRUE(failures.isEmpty()) << failures.size() << " failures";

  // A stop that no start follows ends the session.
  capture.stop();
  // Checked before the event loop runs again: the stop alone must not close the session, or the
  // switches above would each need a new dialog.
  EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::running) << "kept for this turn";
  ASSERT_TRUE(waitUntil([&] { return portal_->methods().contains(QStringLiteral("Close")); }));
  EXPECT_EQ(session_->state(), PortalRemoteDesktop::State::idle);
  EXPECT_TRUE(failures.isEmpty());
}

}  // namespace
}  // namespace korventa
