#pragma once
// The session wired to the real Linux backends: the settings file of the user, X11 permission checks,
// the XTEST input poster, and attention through the agent's window.

#include "session/SupportSession.h"

#include <memory>

namespace korventa {

class WindowAttention;

struct LinuxSupportSession {
  std::unique_ptr<SupportSession> session;
  // Hand it the window once it exists (setWindow), so that a connection request can flag, raise and
  // activate it.
  std::shared_ptr<WindowAttention> attention;
};

// `makeScreenSharing` makes the peer of each remote session (the application passes the WebRTC one).
LinuxSupportSession makeLinuxSupportSession(ScreenSharingFactory makeScreenSharing, QObject* parent = nullptr);

// The screen-sharing peer of one remote session on this machine's backends: GStreamer's webrtcbin and
// the display's screen capture.
std::shared_ptr<ScreenSharing> makeScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector);

}  // namespace korventa
