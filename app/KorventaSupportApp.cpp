#include "app/KorventaSupportApp.h"

#include "platform/linux/ProcessMemory.h"
#include "platform/linux/WindowAttention.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace korventa {

namespace {
constexpr std::chrono::milliseconds kMemoryReturnDelay{2500};
}  // namespace

// The window compares phases by number (Theme.qml); keep these in step.
static_assert(static_cast<int>(SupportSession::Phase::connecting) == 0);
static_assert(static_cast<int>(SupportSession::Phase::ready) == 1);
static_assert(static_cast<int>(SupportSession::Phase::incoming) == 2);
static_assert(static_cast<int>(SupportSession::Phase::connected) == 3);

KorventaSupportApp::KorventaSupportApp() : KorventaSupportApp(ScreenSharingFactory(&makeScreenWebRTC)) {}

KorventaSupportApp::KorventaSupportApp(ScreenSharingFactory makeScreenSharing)
    : parts_(wireLinuxSession(std::move(makeScreenSharing))),
      window_(std::make_unique<SupportWindow>(parts_.session.get())) {
  if (!window_->isLoaded()) return;
  parts_.attention->setWindow(window_->window());
  QPointer<SupportSession> session(parts_.session.get());
  window_->onContentShown = [session] {
    if (session) session->start();
  };
  // A finished session's pipeline is torn down within a second of its end; what it freed then goes back
  // to the system instead of staying in the allocator's arenas.
  QObject::connect(parts_.session.get(), &SupportSession::sessionRunningChanged, parts_.session.get(), [session] {
    if (session && !session->sessionRunning()) QTimer::singleShot(kMemoryReturnDelay, &returnFreedMemoryToTheSystem);
  });
}

KorventaSupportApp::~KorventaSupportApp() {
  // The window reads the session: it goes first.
  if (parts_.attention) parts_.attention->setWindow(nullptr);
  window_.reset();
}

void KorventaSupportApp::show() { window_->show(); }

}  // namespace korventa
