#pragma once
// What the session asks of the system about the permissions that screen sharing and remote control need,
// and the opening of a page of the system's settings.

#include <QUrl>

namespace korventa {

class Permissions {
 public:
  virtual ~Permissions() = default;

  // Whether the display can be captured. Never prompts.
  virtual bool screenCaptureGranted() = 0;
  // Whether synthetic input can be posted. Never prompts.
  virtual bool accessibilityGranted() = 0;
  // Ask the system for screen capture access (may prompt); the answer is not used.
  virtual void requestScreenCapture() = 0;
  // Ask the system to trust this process for accessibility, prompting the person; the answer is not used.
  virtual void requestAccessibility() = 0;
  // Open a page of the system settings; what happens, if anything, is not reported.
  virtual void openSettingsPage(const QUrl& url) = 0;
};

}  // namespace korventa
