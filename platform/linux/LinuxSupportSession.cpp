/*
 * Assembles a support session from the X11 backends and, separately, builds a screen-sharing peer;
 * neither function calls the other, so the caller joins them through the factory it passes in.
 */
#include "platform/linux/LinuxSupportSession.h"

#include "platform/ScreenCapture.h"
#include "platform/SupportSettings.h"
#include "platform/WebRtc.h"
#include "platform/linux/WindowAttention.h"
#include "platform/x11/X11InputEventPoster.h"
#include "platform/x11/X11Permissions.h"
#include "screen/ScreenWebRTC.h"

#include <utility>

namespace korventa {

LinuxSupportSession makeLinuxSupportSession(ScreenSharingFactory makeScreenSharing, QObject* parent) {
  LinuxSupportSession parts;
  parts.attention = std::make_shared<WindowAttention>();
  SupportSession::Dependencies dependencies;
  dependencies.settings = std::make_shared<SupportSettings>();
  dependencies.permissions = std::make_shared<X11Permissions>();
  // Copied, not moved: the session and the returned struct must share one object, or a window set
  // by the caller would never reach the session.
  dependencies.attention = parts.attention;
  dependencies.inputPoster = std::make_shared<X11InputEventPoster>();
  dependencies.makeScreenSharing = std::move(makeScreenSharing);
  // Every dependency has to be set before this move.
  parts.session = std::make_unique<SupportSession>(std::move(dependencies), parent);
  return parts;
}

std::shared_ptr<ScreenSharing> makeScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector) {
  return std::make_shared<ScreenWebRTC>(std::move(injector), &sharedGstWebRtcFactory, makeX11ScreenCapture());
}

}  // namespace korventa
