#include "platform/linux/WaylandPermissions.h"

#include "platform/wayland/PortalRemoteDesktop.h"

#include <QLoggingCategory>

#include <utility>

Q_LOGGING_CATEGORY(lcWaylandPermissions, "korventa.permissions")

namespace korventa {

WaylandPermissions::WaylandPermissions(std::function<DesktopChoice()> probe,
                                       std::shared_ptr<PortalRemoteDesktop> portal)
    : probe_(std::move(probe)), portal_(std::move(portal)) {}

bool WaylandPermissions::screenCaptureGranted() {
  const DesktopChoice choice = probe_();
  return choice.path == DesktopPath::portal || choice.path == DesktopPath::wlroots;
}

bool WaylandPermissions::accessibilityGranted() {
  const DesktopChoice choice = probe_();
  if (!choice.control) return false;
  // The person allowed watching only: control is missing while that session runs. Afterwards the next
  // session asks again, so the window must not stay on the permission screen (it hides the ID and code).
  if (choice.path == DesktopPath::portal && portal_ && portal_->state() == PortalRemoteDesktop::State::running &&
      !portal_->canControl()) {
    return false;
  }
  return true;
}

void WaylandPermissions::requestScreenCapture() {}

void WaylandPermissions::requestAccessibility() {}

void WaylandPermissions::openSettingsPage(const QUrl& url) {
  // The desktop asks the person itself; there is no page to open, and the URL goes to no other program.
  qCDebug(lcWaylandPermissions) << "no settings page to open for" << url.toString();
}

}  // namespace korventa
