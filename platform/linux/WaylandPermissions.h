#pragma once
// Permissions on a Wayland desktop. Screen and input belong to the compositor there: the agent can share
// the screen only through the desktop portal or the wlroots protocols, and control it only where the
// desktop offers remote input. The checks say what this desktop offers (asked again at each refresh),
// so the permission screen names what is missing instead of X11's checks. The portal asks the person
// itself, in its own dialog, when a remote session starts; when the person allowed watching only, control
// reads as missing while that session runs. Both requests do nothing and there is no settings page.

#include "platform/Permissions.h"
#include "platform/DesktopOffer.h"

#include <functional>
#include <memory>

namespace korventa {

class PortalRemoteDesktop;

class WaylandPermissions : public Permissions {
 public:
  // `probe` answers the current choice; `portal` (may be null) tells how the person answered in the running
  // session.
  WaylandPermissions(std::function<DesktopChoice()> probe, std::shared_ptr<PortalRemoteDesktop> portal);

  bool screenCaptureGranted() override;
  bool accessibilityGranted() override;
  void requestScreenCapture() override;
  void requestAccessibility() override;
  void openSettingsPage(const QUrl& url) override;

 private:
  std::function<DesktopChoice()> probe_;
  std::shared_ptr<PortalRemoteDesktop> portal_;
};

}  // namespace korventa
