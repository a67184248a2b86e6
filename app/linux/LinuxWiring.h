#pragma once
// The session wired to this machine's backends, chosen at run time by the desktop path
// (DesktopDetection.h): on X11 the X11 permission checks, the XTEST poster and the X11 capture; on GNOME
// and KDE (Wayland with the desktop portal) the portal's remote-desktop session for screen and input; on
// wlroots compositors their own protocols. Attention goes through the agent's window everywhere.

#include "app/linux/DesktopDetection.h"
#include "session/SupportSession.h"

#include <memory>

namespace korventa {

class DBusScreenLock;
class WindowAttention;

struct LinuxSessionParts {
  std::unique_ptr<SupportSession> session;
  // Hand it the window once it exists (setWindow), so that a connection request can flag, raise and
  // activate it.
  std::shared_ptr<WindowAttention> attention;
  // The desktop's lock screen, watched for the session's lifetime.
  std::shared_ptr<DBusScreenLock> screenLock;
};

// `makeScreenSharing` makes the peer of each remote session (the application passes the WebRTC one).
LinuxSessionParts wireLinuxSession(ScreenSharingFactory makeScreenSharing, QObject* parent = nullptr);

// The screen-sharing peer of one remote session on this machine's backends: GStreamer's webrtcbin and
// the display's screen capture of the chosen desktop path.
std::shared_ptr<ScreenSharing> makeScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector);

// The desktop path of this run: probed once, at the first call, and kept.
DesktopChoice linuxDesktopChoice();

}  // namespace korventa
