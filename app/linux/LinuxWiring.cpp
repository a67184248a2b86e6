#include "app/linux/LinuxWiring.h"

#include "clipboard/ClipboardExtension.h"
#include "history/SessionHistory.h"
#include "platform/InputEventPoster.h"
#include "platform/ScreenCapture.h"
#include "platform/WebRtc.h"
#include "platform/gstreamer/GstWebRtcFactory.h"
#include "platform/linux/DBusScreenLock.h"
#include "platform/linux/DesktopProbe.h"
#include "platform/linux/WaylandPermissions.h"
#include "platform/linux/WindowAttention.h"
#include "platform/qt/QtClipboard.h"
#include "platform/wayland/PipeWireScreenCapture.h"
#include "platform/wayland/PortalInputEventPoster.h"
#include "platform/wayland/PortalRemoteDesktop.h"
#include "platform/wayland/WaylandKeymap.h"
#include "platform/wayland/WlrInputEventPoster.h"
#include "platform/wayland/WlrScreenCapture.h"
#include "platform/x11/X11InputEventPoster.h"
#include "platform/x11/X11Permissions.h"
#include "platform/x11/X11ScreenCapture.h"
#include "screen/ScreenWebRTC.h"
#include "session/SupporterNotices.h"
#include "settings/SupportSettings.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QSettings>

#include <utility>

Q_LOGGING_CATEGORY(lcDesktop, "korventa.desktop")

namespace korventa {

namespace {

const QString kRestoreTokenKey = QStringLiteral("portal.restoreToken");

// A desktop on which the screen cannot be shared: the remote session ends with a reason instead of
// streaming nothing.
class UnavailableScreenCapture final : public ScreenCapture {
 public:
  std::optional<CaptureDisplay> firstDisplay(QString*) override { return CaptureDisplay{}; }
  bool start(const CaptureDisplay&, const CaptureSettings&, std::function<void(CapturedImage)>, QString*) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [report = onFailed, alive = std::weak_ptr<bool>(alive_)] {
          if (!alive.expired() && report) report(CaptureFailure::unavailable);
        },
        Qt::QueuedConnection);
    return true;
  }
  void stop() override { alive_.reset(); }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A desktop that offers no remote input: every event is skipped.
class NoInputEventPoster final : public InputEventPoster {
 public:
  void post(const InputEvent&) override {}
};

// wlroots compositors (sway and others): their screencopy capture and virtual pointer/keyboard. A poster
// whose compositor connection failed is no poster.
struct WlrootsBackends {
  std::function<std::unique_ptr<ScreenCapture>()> makeCapture;
  std::shared_ptr<InputEventPoster> poster;
};
WlrootsBackends wlrootsBackends(bool control) {
  WlrootsBackends backends;
  backends.makeCapture = [] { return makeWlrScreenCapture(); };
  if (control) {
    auto poster = std::make_shared<WlrInputEventPoster>();
    if (poster->isOpen()) backends.poster = std::move(poster);
  }
  return backends;
}

// The desktop path of this run and the backends that live as long as the process.
struct LinuxDesktop {
  DesktopOffer offer;
  DesktopChoice choice;
  std::shared_ptr<PortalRemoteDesktop> portal;  // portal path only
  WlrootsBackends wlroots;                      // wlroots path only
};

LinuxDesktop* probeLinuxDesktop() {
  auto* desktop = new LinuxDesktop;
  desktop->offer = probeDesktop();
  desktop->choice = chooseDesktopPath(desktop->offer);
  qCInfo(lcDesktop).noquote() << "desktop path:" << desktopPathName(desktop->choice.path)
                              << (desktop->choice.control ? "(screen and input)" : "(screen only)");
  if (desktop->choice.path == DesktopPath::portal) {
    desktop->portal = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus());
    // Where the portal can keep the person's grant, the next session needs no dialog.
    desktop->portal->loadRestoreToken = [] {
      return QSettings(SupportSettings::defaultFilePath(), QSettings::IniFormat).value(kRestoreTokenKey).toString();
    };
    desktop->portal->saveRestoreToken = [](const QString& token) {
      QSettings settings(SupportSettings::defaultFilePath(), QSettings::IniFormat);
      settings.setValue(kRestoreTokenKey, token);
    };
  } else if (desktop->choice.path == DesktopPath::wlroots) {
    desktop->wlroots = wlrootsBackends(desktop->choice.control);
  }
  return desktop;
}

LinuxDesktop& linuxDesktop() {
  // Kept for the whole run and deliberately never destroyed: the portal session must not be torn down
  // after the bus connection is gone at exit (the portal ends it when the connection closes).
  static LinuxDesktop* desktop = probeLinuxDesktop();
  return *desktop;
}

std::shared_ptr<InputEventPoster> makePortalPoster(const std::shared_ptr<PortalRemoteDesktop>& portal) {
  auto poster = std::make_shared<PortalInputEventPoster>(portal);
  // The layout is read when a text needs it, at most once per remote session: the person may switch
  // layouts between sessions.
  struct Layout {
    std::shared_ptr<const WaylandKeymap> keymap;
    std::uint64_t readForSession = 0;  // the portal's session serial (the shown stream may change within one)
    bool read = false;
  };
  auto keymapOfSession = [portal, layout = std::make_shared<Layout>()] {
    const bool sameSession = layout->read && layout->readForSession == portal->sessionSerial();
    if (!sameSession) {
      layout->keymap = WaylandKeymap::read();
      layout->readForSession = portal->sessionSerial();
      layout->read = true;
    }
    return layout->keymap;
  };
  // Without a keymap to look at, the desktop is left to decide.
  poster->desktopTypes = [keymapOfSession](std::uint32_t keysym) {
    const auto keymap = keymapOfSession();
    return !keymap || keymap->canType(keysym);
  };
  // KDE loses keysyms it has to swap a keymap in for: text goes there as keys of the person's layout.
  if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':')).contains(QLatin1String("KDE"))) {
    poster->desktopKeys = [keymapOfSession](std::uint32_t keysym) -> std::optional<WaylandKeymap::KeyPress> {
      const auto keymap = keymapOfSession();
      if (!keymap) return std::nullopt;
      return keymap->keyPress(keysym);
    };
  }
  return poster;
}

// Why the supporter can only watch in the running remote session, if they can.
supporternotice::WatchOnlyReason watchOnlyReason(const LinuxDesktop& desktop) {
  using supporternotice::WatchOnlyReason;
  if (!desktop.offer.waylandDisplay) return WatchOnlyReason::none;
  switch (desktop.choice.path) {
    case DesktopPath::portal:
      if (!desktop.choice.control) return WatchOnlyReason::desktopOffersNoInput;
      if (desktop.portal->state() == PortalRemoteDesktop::State::running && !desktop.portal->canControl()) {
        return WatchOnlyReason::personAllowedWatchingOnly;
      }
      return WatchOnlyReason::none;
    case DesktopPath::wlroots:
      return desktop.wlroots.poster ? WatchOnlyReason::none : WatchOnlyReason::desktopOffersNoInput;
    case DesktopPath::x11:
    case DesktopPath::none:
      break;
  }
  return WatchOnlyReason::none;
}

// What the desktop did not carry out reaches the supporter; the person's answer in the desktop's dialog
// shows in the window at once.
void tellAnswers(const LinuxDesktop& desktop, const std::shared_ptr<InputEventPoster>& poster,
                 SupportSession& session, const std::shared_ptr<SupporterNotices>& notices) {
  notices->watchOnlyReason = [&desktop] { return watchOnlyReason(desktop); };
  if (auto* portalPoster = dynamic_cast<PortalInputEventPoster*>(poster.get())) {
    portalPoster->onUntypable = [notices = std::weak_ptr<SupporterNotices>(notices)](const QString& character) {
      if (auto n = notices.lock()) n->reportUntypable(character);
    };
  }
  if (!desktop.portal) return;
  desktop.portal->onControlAnswered = [session = QPointer<SupportSession>(&session),
                                       notices = std::weak_ptr<SupporterNotices>(notices)](bool) {
    if (session) session->refreshPermissions();
    if (auto n = notices.lock()) n->controlAnswered();
  };
  // A watch-only answer holds for its session only: once it has ended (and the portal session with it,
  // hence on the next turn) the window offers the ID and code again.
  QObject::connect(
      &session, &SupportSession::sessionRunningChanged, &session,
      [session = &session] {
        if (!session->sessionRunning()) session->refreshPermissions();
      },
      Qt::QueuedConnection);
}

// A locked screen pauses the supporter's input, and the supporter is told.
void followTheScreenLock(DBusScreenLock& lock, SupportSession& session,
                         const std::shared_ptr<SupporterNotices>& notices) {
  lock.onLockedChanged = [session = QPointer<SupportSession>(&session),
                          notices = std::weak_ptr<SupporterNotices>(notices)](bool locked) {
    if (session) session->setScreenLocked(locked);
    if (auto n = notices.lock()) n->screenLockChanged(locked);
  };
}

std::shared_ptr<Permissions> makePermissions(const LinuxDesktop& desktop) {
  if (!desktop.offer.waylandDisplay) return std::make_shared<X11Permissions>();
  return std::make_shared<WaylandPermissions>([] { return chooseDesktopPath(probeDesktop()); }, desktop.portal);
}

std::shared_ptr<InputEventPoster> makeInputPoster(const LinuxDesktop& desktop) {
  switch (desktop.choice.path) {
    case DesktopPath::x11: return std::make_shared<X11InputEventPoster>();
    case DesktopPath::portal: return makePortalPoster(desktop.portal);
    case DesktopPath::wlroots:
      if (desktop.wlroots.poster) return desktop.wlroots.poster;
      break;
    case DesktopPath::none:
      // Without Wayland the X11 poster finds no display and skips, as it always has.
      if (!desktop.offer.waylandDisplay) return std::make_shared<X11InputEventPoster>();
      break;
  }
  return std::make_shared<NoInputEventPoster>();
}

std::unique_ptr<ScreenCapture> makeCapture(const LinuxDesktop& desktop) {
  switch (desktop.choice.path) {
    case DesktopPath::x11: return makeX11ScreenCapture();
    case DesktopPath::portal:
      return std::make_unique<PipeWireScreenCapture>(desktop.portal, desktop.choice.control,
                                                     desktop.offer.portal.remoteDesktopVersion);
    case DesktopPath::wlroots:
      if (desktop.wlroots.makeCapture) return desktop.wlroots.makeCapture();
      break;
    case DesktopPath::none:
      // Without Wayland the X11 capture reports why it cannot reach a display.
      if (!desktop.offer.waylandDisplay) return makeX11ScreenCapture();
      break;
  }
  return std::make_unique<UnavailableScreenCapture>();
}

}  // namespace

DesktopChoice linuxDesktopChoice() { return linuxDesktop().choice; }

LinuxSessionParts wireLinuxSession(ScreenSharingFactory makeScreenSharing, QObject* parent) {
  const LinuxDesktop& desktop = linuxDesktop();
  LinuxSessionParts parts;
  parts.attention = std::make_shared<WindowAttention>();
  SupportSession::Dependencies dependencies;
  dependencies.settings = std::make_shared<SupportSettings>();
  dependencies.permissions = makePermissions(desktop);
  dependencies.attention = parts.attention;
  dependencies.inputPoster = makeInputPoster(desktop);
  dependencies.makeScreenSharing = std::move(makeScreenSharing);
  auto clipboard = std::make_shared<ClipboardExtension>(std::make_shared<QtClipboard>());
  dependencies.extensions.push_back(clipboard);
  dependencies.historyFile = SessionHistory::defaultPath();
  auto notices = std::make_shared<SupporterNotices>();
  dependencies.extensions.push_back(notices);
  const std::shared_ptr<InputEventPoster> poster = dependencies.inputPoster;
  parts.session = std::make_unique<SupportSession>(std::move(dependencies), parent);
  clipboard->onTextMoved = [session = QPointer<SupportSession>(parts.session.get())](bool toPerson, qint64 bytes) {
    if (session) session->clipboardTextMoved(toPerson, bytes);
  };
  tellAnswers(desktop, poster, *parts.session, notices);
  parts.screenLock = std::make_shared<DBusScreenLock>();
  followTheScreenLock(*parts.screenLock, *parts.session, notices);
  return parts;
}

std::shared_ptr<ScreenSharing> makeScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector) {
  return std::make_shared<ScreenWebRTC>(std::move(injector), &sharedGstWebRtcFactory, makeCapture(linuxDesktop()));
}

}  // namespace korventa
