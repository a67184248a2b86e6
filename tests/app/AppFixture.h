#pragma once
// The application as it runs, for the click tests: the real session on the Linux backends, its window
// under Xvfb, and a loopback signalling server over TLS that the settings point at.

#include "app/KorventaSupportApp.h"
#include "settings/SupportSettings.h"
#include "tests/app/WindowProbe.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LoopbackSignalServer.h"
#include "tests/support/TestCertificates.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace korventa::test {

// Listens, like a window manager, for what clients ask of it on the root window: on X11 an attention
// request (QWindow::alert) is a _NET_WM_STATE client message that adds _NET_WM_STATE_DEMANDS_ATTENTION.
class AttentionListener {
 public:
  AttentionListener() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    netWmState_ = XInternAtom(display_, "_NET_WM_STATE", False);
    demandsAttention_ = XInternAtom(display_, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    // Qt sends it with the structure-notify and substructure-redirect masks.
    XSelectInput(display_, DefaultRootWindow(display_), StructureNotifyMask);
    XSync(display_, False);
  }
  ~AttentionListener() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Whether a request for attention for `window` has arrived since the listener started.
  bool askedFor(WId window) {
    while (display_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == netWmState_ &&
          event.xclient.data.l[0] == 1 /* add */ &&
          static_cast<Atom>(event.xclient.data.l[1]) == demandsAttention_) {
        asked_.insert(event.xclient.window);
      }
    }
    return asked_.contains(static_cast<Window>(window));
  }

 private:
  Display* display_;
  Atom netWmState_ = None;
  Atom demandsAttention_ = None;
  QSet<Window> asked_;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates.ok());
    ASSERT_TRUE(configHome.isValid());
    savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    // The person's session history goes to the data folder: a temporary one, never the real one.
    ASSERT_TRUE(dataHome.isValid());
    savedDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit());
    server = std::make_unique<LoopbackSignalServer>(certificates);
    ASSERT_TRUE(server->listen());
    {
      SupportSettings settings;
      settings.setHost(server->host());
      settings.setCaCertificatesPath(certificates.caPath());
    }
    app = std::make_unique<KorventaSupportApp>();
    ASSERT_TRUE(app->isLoaded()) << app->errorString().toStdString();
  }

  void TearDown() override {
    app.reset();
    flushDeferredDeletes();
    server.reset();
    if (savedConfigHome.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", savedConfigHome);
    if (savedDataHome.isNull())
      qunsetenv("XDG_DATA_HOME");
    else
      qputenv("XDG_DATA_HOME", savedDataHome);
  }

  QQuickWindow* w() const { return app->window().window(); }

  bool waitForScreen(const QString& name) {
    return waitUntil([&] { return shownScreenName(w()) == name; });
  }

  // Waits until the server has received a message of `type` and returns it.
  QJsonObject waitForMessage(const QString& type) {
    QJsonObject found;
    waitUntil([&] {
      for (const QJsonObject& m : server->receivedJson()) {
        if (m.value("type").toString() == type) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  void clickButton(const QString& text) {
    QQuickItem* button = findButton(w(), text);
    ASSERT_TRUE(button) << "no visible button " << text.toStdString();
    clickItem(w(), button);
  }

  void showAndRegister() {
    app->show();
    ASSERT_FALSE(waitForMessage("register").isEmpty()) << "showing the window starts the session";
    server->sendJson({{"type", "registered"}, {"deviceId", "482193775"}, {"code", "731904"}});
    ASSERT_TRUE(waitUntil([&] { return app->session().phase() == SupportSession::Phase::ready; }));
    ASSERT_TRUE(app->session().screenGranted() && app->session().accessibilityGranted())
        << "the Xvfb display can be captured and has XTEST";
    ASSERT_TRUE(waitForScreen("readyScreen"));
    server->clearReceived();
  }

  void sendRequest(const QString& sessionId, const QString& supporter) {
    server->sendJson({{"type", "connection-request"}, {"sessionId", sessionId}, {"supporter", supporter}});
    ASSERT_TRUE(waitForScreen("incomingScreen"));
  }

  TestCertificates certificates;
  QTemporaryDir configHome;
  QByteArray savedConfigHome;
  QTemporaryDir dataHome;
  QByteArray savedDataHome;
  std::unique_ptr<LoopbackSignalServer> server;
  std::unique_ptr<KorventaSupportApp> app;
};

}  // namespace korventa::test
