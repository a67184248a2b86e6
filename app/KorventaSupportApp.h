#pragma once
// The application: the one SupportSession on the real Linux backends, and the one window showing it in the
// platform's wording and the user's language.
// The session is created first and outlives the window; the window starts the session each time its
// content comes on screen, and a connection request draws attention to the window.

#include "app/SupportWindow.h"
#include "app/Translations.h"
#include "app/linux/LinuxWiring.h"
#include "session/SupportSession.h"

#include <memory>

namespace korventa {

class KorventaSupportApp {
 public:
  // `makeScreenSharing` makes the peer of each remote session; the product uses the WebRTC one.
  explicit KorventaSupportApp(ScreenSharingFactory makeScreenSharing);
  // With the WebRTC screen sharing.
  KorventaSupportApp();
  ~KorventaSupportApp();
  KorventaSupportApp(const KorventaSupportApp&) = delete;
  KorventaSupportApp& operator=(const KorventaSupportApp&) = delete;

  // False when the window failed to load; `errorString()` says why.
  bool isLoaded() const { return window_->isLoaded(); }
  QString errorString() const { return window_->errorString(); }

  SupportSession& session() const { return *parts_.session; }
  SupportWindow& window() const { return *window_; }

  // Opens the window; its content coming on screen starts the session.
  void show();

 private:
  Translations translations_;  // installed before the window loads, removed after it is gone
  LinuxSessionParts parts_;
  std::unique_ptr<SupportWindow> window_;
};

}  // namespace korventa
