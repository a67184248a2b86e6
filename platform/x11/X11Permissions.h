#pragma once
// Permissions on an X11 desktop. There is no consent prompt on X11: any client of the display may read
// the screen and, with the XTEST extension, post input. So the checks ask the X server what it allows:
// screen capture counts as granted when the display opens and an image of the root window can be read,
// accessibility when XTEST is present. Both requests do nothing, and there is no settings page to open.

#include "platform/Permissions.h"

#include <QByteArray>

namespace korventa {

class X11Permissions : public Permissions {
 public:
  // `displayName` empty: the DISPLAY environment variable.
  explicit X11Permissions(QByteArray displayName = {});

  bool screenCaptureGranted() override;
  bool accessibilityGranted() override;
  void requestScreenCapture() override;
  void requestAccessibility() override;
  void openSettingsPage(const QUrl& url) override;

 private:
  QByteArray displayName_;
};

}  // namespace korventa
