#include "platform/x11/X11Permissions.h"

#include <QLoggingCategory>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

Q_LOGGING_CATEGORY(lcPermissions, "korventa.permissions")

namespace korventa {

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// A connection to the display, or null when it cannot be opened.
Connection openDisplay(const QByteArray& name, int* screenNumber) {
  Connection connection(xcb_connect(name.isEmpty() ? nullptr : name.constData(), screenNumber));
  if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
  return connection;
}

xcb_screen_t* screenOf(xcb_connection_t* connection, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem && i < number; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

}  // namespace

X11Permissions::X11Permissions(QByteArray displayName) : displayName_(std::move(displayName)) {}

bool X11Permissions::screenCaptureGranted() {
  int screenNumber = 0;
  Connection connection = openDisplay(displayName_, &screenNumber);
  if (!connection) return false;
  xcb_screen_t* screen = screenOf(connection.get(), screenNumber);
  if (!screen) return false;
  // One pixel of the root window: enough to learn whether the server lets this client read the screen.
  xcb_get_image_cookie_t cookie =
      xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u);
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(connection.get(), cookie, &error);
  const bool granted = reply != nullptr && error == nullptr;
  std::free(reply);
  std::free(error);
  return granted;
}

bool X11Permissions::accessibilityGranted() {
  int screenNumber = 0;
  Connection connection = openDisplay(displayName_, &screenNumber);
  if (!connection) return false;
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_test_id);
  return extension != nullptr && extension->present;
}

void X11Permissions::requestScreenCapture() {}

void X11Permissions::requestAccessibility() {}

void X11Permissions::openSettingsPage(const QUrl& url) {
  // X11 desktops have no such page; the URL is never handed to another program.
  qCDebug(lcPermissions) << "no settings page to open for" << url.toString();
}

}  // namespace korventa
