// The Linux backends of the session's platform seams, against the X server of the test run.
#include "app/linux/LinuxWiring.h"
#include "platform/linux/WindowAttention.h"
#include "platform/x11/X11Permissions.h"
#include "settings/SupportSettings.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSignalServer.h"
#include "tests/support/TestCertificates.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QWindow>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace korventa {
namespace {

using test::waitUntil;

TEST(X11Permissions, GrantedWhenTheDisplayCanBeReadAndHasXTest) {
  X11Permissions permissions;
  EXPECT_TRUE(permissions.screenCaptureGranted());
  EXPECT_TRUE(permissions.accessibilityGranted());
  // The requests and the settings page have nothing to do on X11 and change nothing.
  permissions.requestScreenCapture();
  // Neither request may disturb the grants, and the macOS settings address below must be accepted
  // without effect too.
  permissions.requestAccessibility();
  permissions.openSettingsPage(QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent")));
  EXPECT_TRUE(permissions.screenCaptureGranted());

  // The display is named explicitly, so the test run's own DISPLAY plays no part. With no X server
  // to reach at that number, both answers must be no.
  X11Permissions unreachable(QByteArrayLiteral(":4711"));
  EXPECT_FALSE(unreachable.screenCaptureGranted());
  EXPECT_FALSE(unreachable.accessibilityGranted());
}

// Watches the root window for the _NET_WM_STATE requests a client sends to the window manager.
class RootWatcher {
 public:
  // With a null name xcb takes the display from DISPLAY. This is a connection of its own, separate
  // from Qt's, so reading events here takes none away from the windows under test.
  RootWatcher() : connection_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;  // where clients send their requests to the WM
    // The server handles a connection's requests in order. Once atom() below has its replies, this
    // selection is in force, and no message sent after the constructor is missed.
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    netWmState_ = atom("_NET_WM_STATE");
    demandsAttention_ = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    xcb_flush(connection_);
  }
  ~RootWatcher() { xcb_disconnect(connection_); }

  // Whether a request to add "demands attention" to `window` has arrived.
  bool attentionRequestedFor(xcb_window_t window) {
    // Polling does not block and returns null when no event is waiting, which lets waitUntil call
    // this method again and again.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      // The top bit marks events that another client sent with SendEvent. A client message (33)
      // then arrives as 161, and the mask turns it back into 33.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        // Entry 0 is the action, where 1 means add. One message can carry two states, in entries 1
        // and 2, so both are compared.
        if (message->window == window && message->type == netWmState_ && message->data.data32[0] == 1 &&
            (message->data.data32[1] == demandsAttention_ || message->data.data32[2] == demandsAttention_)) {
          // The event is used up by this read, so the result is kept for later calls. It is not
          // stored per window: use a new watcher for each window asked about.
          seen_ = true;
        }
      }
      // xcb hands over events allocated with malloc, and the caller frees them.
      std::free(event);
    }
    return seen_;
  }

 private:
  xcb_atom_t atom(const char* name) {
    // The 0 lets the server create the atom if nobody has used the name yet, so the lookup does
    // not depend on a window manager having done so.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  xcb_atom_t netWmState_ = XCB_ATOM_NONE;
  xcb_atom_t demandsAttention_ = XCB_ATOM_NONE;
  bool seen_ = false;
};

TEST(WindowAttention, FlagsRaisesAndActivatesTheWindow) {
  WindowAttention attention;
  attention.requestUserAttention();  // no window yet: nothing happens
  attention.activateApplication();

  QWindow agent;
  QWindow other;
  agent.resize(200, 150);
  other.resize(200, 150);
  agent.show();
  other.show();
  ASSERT_TRUE(waitUntil([&] { return agent.isExposed() && other.isExposed(); }));
  other.requestActivate();
  ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == &other; }));
  // Let late focus events of the two new windows settle: an active window is never flagged.
  test::pumpFor(std::chrono::milliseconds(200));
  // Checked again after the pause, because the wait above only proves that the focus was on the
  // other window for a moment.
  ASSERT_EQ(QGuiApplication::focusWindow(), &other) << "the focus moved on its own";

  RootWatcher watcher;
  // From here on the two calls that did nothing above have a window to act on. Attention is tested
  // before activation, since the activated window could no longer be flagged.
  attention.setWindow(&agent);
  attention.requestUserAttention();
  EXPECT_TRUE(waitUntil([&] { return watcher.attentionRequestedFor(static_cast<xcb_window_t>(agent.winId())); }))
      << "agent active: " << agent.isActive() << ", focus window: " << QGuiApplication::focusWindow();
  attention.activateApplication();
  EXPECT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == &agent; }));
}

TEST(LinuxSessionParts, UsesTheUsersSettingsFileAndTheRealBackends) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  // A variable that is not set gives a null array, one set to nothing an empty array. The end of
  // the test needs this difference to restore the right state.
  const QByteArray savedConfigHome = qgetenv("XDG_CONFIG_HOME");
  // This must come before the first SupportSettings, so that the test reads and writes in the
  // temporary directory and leaves the user's own settings alone.
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

  test::TestCertificates certificates;
  ASSERT_TRUE(certificates.ok());
  test::LoopbackSignalServer server(certificates);
  ASSERT_TRUE(server.listen());
  {
    SupportSettings settings;  // the file the agent will read
    settings.setHost(server.host());
    settings.setCaCertificatesPath(certificates.caPath());
  }

  LinuxSessionParts parts = wireLinuxSession(nullptr);
  ASSERT_TRUE(parts.session);
  ASSERT_TRUE(parts.attention);
  // The parts are checked before start(): the status and the host already come from the settings
  // file, without any contact with the server.
  EXPECT_EQ(parts.session->status(), SessionStatus::connecting);
  EXPECT_EQ(parts.session->statusDetail(), server.host());
  EXPECT_TRUE(parts.session->screenGranted());
  EXPECT_TRUE(parts.session->accessibilityGranted());
  parts.session->start();
  ASSERT_TRUE(waitUntil([&] { return !server.received().isEmpty(); }));
  EXPECT_TRUE(server.received().first().contains(QStringLiteral("\"type\":\"register\"")));
  server.sendJson({{"type", "registered"}, {"deviceId", "linux-id"}, {"code", "1"}});
  ASSERT_TRUE(waitUntil([&] { return parts.session->deviceId() == QStringLiteral("linux-id"); }));
  // A newly made settings object finds the id, so the session has stored it and not just kept it
  // in memory.
  EXPECT_EQ(SupportSettings().deviceId(), std::optional<QString>(QStringLiteral("linux-id")));
  EXPECT_EQ(parts.session->status(), SessionStatus::ready);

  // The session ends before the variable is put back, so nothing it does while closing can touch
  // the user's real settings.
  parts.session.reset();
  if (savedConfigHome.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", savedConfigHome);
  }
}

}  // namespace
}  // namespace korventa
