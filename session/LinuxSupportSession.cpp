/*
 * Builds a SupportSession on the X11 and Linux implementations of its dependencies, with the
 * screen-sharing factory supplied by the caller.
 */
#include "session/LinuxSupportSession.h"

#include "platform/SupportSettings.h"
#include "platform/linux/WindowAttention.h"
#include "platform/linux/X11InputEventPoster.h"
#include "platform/linux/X11Permissions.h"

#include <utility>

namespace korventa {

LinuxSupportSession makeLinuxSupportSession(ScreenSharingFactory makeScreenSharing, QObject* parent) {
  LinuxSupportSession parts;
  // Held twice, by the session and by the returned parts, so the caller can reach the same object
  // the session uses.
  parts.attention = std::make_shared<WindowAttention>();
  SupportSession::Dependencies dependencies;
  dependencies.settings = std::make_shared<SupportSettings>();
  dependencies.permissions = std::make_shared<X11Permissions>();
  dependencies.attention = parts.attention;
  dependencies.inputPoster = std::make_shared<X11InputEventPoster>();
  dependencies.makeScreenSharing = std::move(makeScreenSharing);
  // Fields not set above keep their defaults, so this session has no extensions.
  parts.session = std::make_unique<SupportSession>(std::move(dependencies), parent);
  return parts;
}

}  // namespace korventa
