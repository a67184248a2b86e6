// The agent's portal backends on KDE Plasma (KWin's virtual backend with PipeWire, WirePlumber and
// xdg-desktop-portal-kde 5.27, started by the test): the session granted, the supporter's input reaching
// a Wayland client window, several outputs. Frames are not checked: KWin 5.27's screencast on its virtual
// (and nested X11) backend reaches "streaming" with its buffers announced and never records a frame.
#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/wayland/PipeWireScreenCapture.h"
#include "platform/wayland/PortalInputEventPoster.h"
#include "platform/wayland/PortalRemoteDesktop.h"
#include "platform/wayland/WaylandKeymap.h"
#include "tests/support/EventLoop.h"
#include "tests/wayland/DesktopProbes.h"
#include "tests/wayland/HeadlessGnome.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <gtest/gtest.h>

namespace korventa {
namespace {

using test::HeadlessGnome;
using test::ProbeOutput;
using test::waitUntil;

const QString kProbeWindow = QStringLiteral(KORVENTA_INPUT_PROBE_WINDOW);

class KdePortal : public ::testing::Test {
 protected:
  void bringUp(const QString& keyboardLayout = QStringLiteral("us"), int outputs = 1) {
    desktop_ = std::make_unique<HeadlessGnome>(keyboardLayout, QList<QSize>(outputs, HeadlessGnome::monitorSize),
                                               HeadlessGnome::Compositor::kwin);
    ASSERT_TRUE(desktop_->error().isEmpty()) << desktop_->error().toStdString();
    portal_ = std::make_shared<PortalRemoteDesktop>(desktop_->bus(QStringLiteral("agent")));
  }

  void TearDown() override {
    if (capture_) capture_->stop();
    capture_.reset();
    portal_.reset();
    desktop_.reset();
  }

  void showProbeWindow() {
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    QProcess* window = desktop_->startClient(kProbeWindow, {}, env);
    ASSERT_NE(window, nullptr);
    probe_ = std::make_unique<ProbeOutput>(window);
    ASSERT_TRUE(waitUntil([&] { return probe_->lines().contains(QStringLiteral("ready")); },
                          std::chrono::milliseconds(10000)))
        << probe_->lines().join(QLatin1Char('|')).toStdString();
  }

  // The agent's capture started and its session running (KDE 5.27 asks nothing); frames are not waited for.
  void startSharing() {
    capture_ = std::make_unique<PipeWireScreenCapture>(portal_, /*withInput=*/true, remoteDesktopVersion());
    capture_->onFailed = [this](CaptureFailure failure) { failures_ << failure; };
    QString error;
    const auto display = capture_->firstDisplay(&error);
    ASSERT_TRUE(display);
    ASSERT_TRUE(capture_->start(*display, {}, [](CapturedImage) {}, &error));
    ASSERT_TRUE(waitUntil([&] { return portal_->state() == PortalRemoteDesktop::State::running || !failures_.isEmpty(); },
                          std::chrono::milliseconds(15000)))
        << "portal state " << static_cast<int>(portal_->state()) << "; " << desktop_->mutterLog().toStdString();
    ASSERT_TRUE(failures_.isEmpty()) << failures_.size() << " failures";
  }

  std::uint32_t remoteDesktopVersion() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call.setArguments({QStringLiteral("org.freedesktop.portal.RemoteDesktop"), QStringLiteral("version")});
    const QDBusMessage reply = desktop_->bus(QStringLiteral("probe")).call(call);
    return reply.arguments().isEmpty() ? 0 : reply.arguments().first().value<QDBusVariant>().variant().toUInt();
  }

  std::unique_ptr<RemoteInputInjector> makeInjector() {
    auto poster = std::make_shared<PortalInputEventPoster>(portal_);
    auto keymap = WaylandKeymap::read(desktop_->waylandSocket());
    EXPECT_NE(keymap, nullptr);
    poster->desktopTypes = [keymap](std::uint32_t keysym) { return !keymap || keymap->canType(keysym); };
    poster->desktopKeys = [keymap](std::uint32_t keysym) {
      return keymap ? keymap->keyPress(keysym) : std::nullopt;
    };
    poster->onUntypable = [this](const QString& c) { untypable_ << c; };
    auto injector = std::make_unique<RemoteInputInjector>(poster);
    injector->setScreenSize(QSizeF(portal_->stream()->size));
    return injector;
  }

  std::unique_ptr<HeadlessGnome> desktop_;
  std::shared_ptr<PortalRemoteDesktop> portal_;
  std::unique_ptr<PipeWireScreenCapture> capture_;
  std::unique_ptr<ProbeOutput> probe_;
  QList<CaptureFailure> failures_;
  QStringList untypable_;
};

// KDE 5.27 grants the combined session at once, without a dialog of its own (the agent's own consent
// comes first); the supporter's click lands and text typed as keys of the German layout arrives whole.
TEST_F(KdePortal, GrantsControlAndCarriesOutInput) {
  bringUp(QStringLiteral("de"));
  showProbeWindow();
  if (HasFatalFailure()) return;
  startSharing();
  if (HasFatalFailure()) return;
  EXPECT_EQ(remoteDesktopVersion(), 1u) << "no restore token before RemoteDesktop version 2";
  ASSERT_TRUE(portal_->canControl());
  EXPECT_EQ(portal_->stream()->size, HeadlessGnome::monitorSize);
  auto injector = makeInjector();
  ASSERT_TRUE(test::clickUntilSeen(*injector, *probe_, 0.25, 0.5, QStringLiteral("press 1 480 540")))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  // "—" and "¿" are on the fourth level of their keys: named, not typed.
  EXPECT_EQ(test::typeInto(*injector, *probe_, QStringLiteral("Grüße —€¿ yzYZ@äÄ")), QStringLiteral("Grüße € yzYZ@äÄ"))
      << probe_->lines().join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(untypable_, (QStringList{QStringLiteral("—"), QStringLiteral("¿")}));
  capture_->stop();
  EXPECT_TRUE(waitUntil([&] { return portal_->state() == PortalRemoteDesktop::State::idle; }));
}

// Every output is shared; KDE gives the streams no position, so the agent places them side by side.
TEST_F(KdePortal, SharesEveryOutputSideBySide) {
  bringUp(QStringLiteral("us"), 2);
  startSharing();
  if (HasFatalFailure()) return;
  QString error;
  const std::vector<CaptureDisplay> expected{{QStringLiteral("Monitor 1"), 0, 0, 1920, 1080, false},
                                             {QStringLiteral("Monitor 2"), 1920, 0, 1920, 1080, false}};
  EXPECT_EQ(capture_->displays(&error), expected);
}

}  // namespace
}  // namespace korventa
