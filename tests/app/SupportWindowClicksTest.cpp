// The application as it runs: the real session on the Linux backends, its window under Xvfb, and a
// loopback signalling server over TLS. Real mouse events on the window's buttons must reach the server as
// "accept", "reject" and "hangup".
#include "app/KorventaSupportApp.h"
#include "platform/SupportSettings.h"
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
namespace {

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

class SupportWindowClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates.ok());
    ASSERT_TRUE(configHome.isValid());
    savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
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
    server.reset();
    if (savedConfigHome.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", savedConfigHome);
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
  std::unique_ptr<LoopbackSignalServer> server;
  std::unique_ptr<KorventaSupportApp> app;
};

TEST_F(SupportWindowClicks, AblehnenSendsRejectAndReturnsToReady) {
  showAndRegister();
  EXPECT_TRUE(visibleTexts(w()).contains("482193775"));
  saveScreenshot(w(), "app-ready");

  // Another window has the focus when the request comes.
  QWindow other;
  other.resize(200, 100);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(waitUntil([&] { return other.isActive() && !w()->isActive(); }));
  AttentionListener attention;
  ASSERT_TRUE(attention.ok());

  sendRequest("s-1", "Alice");
  EXPECT_TRUE(waitUntil([&] { return attention.askedFor(w()->winId()); })) << "a request asks for attention";
  EXPECT_TRUE(waitUntil([&] { return w()->isActive(); })) << "and brings the window to the front";
  EXPECT_TRUE(visibleTexts(w()).contains("Alice möchte deinen Mac fernsteuern."));
  saveScreenshot(w(), "app-incoming");

  clickButton("Ablehnen");
  const QJsonObject reject = waitForMessage("reject");
  EXPECT_EQ(reject, (QJsonObject{{"type", "reject"}, {"sessionId", "s-1"}}));
  EXPECT_TRUE(waitForScreen("readyScreen"));
  EXPECT_EQ(app->session().statusText(), "Bereit für Verbindung");
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(server->received().size(), 1) << "one click, one message: " << server->received().join(' ').toStdString();
}

TEST_F(SupportWindowClicks, ZulassenSendsAcceptThenVerbindungBeendenSendsHangup) {
  showAndRegister();
  sendRequest("s-2", "Bob");

  clickButton("Zulassen");
  EXPECT_EQ(waitForMessage("accept"), (QJsonObject{{"type", "accept"}, {"sessionId", "s-2"}}));
  EXPECT_TRUE(waitUntil([&] {
    return findItem(w(), "statusLine")->property("text").toString() == "Verbindung wird aufgebaut…";
  }));

  server->sendJson({{"type", "session-start"}, {"sessionId", "s-2"}, {"iceServers", QJsonArray{}}});
  ASSERT_TRUE(waitForScreen("connectedScreen"));
  EXPECT_TRUE(visibleTexts(w()).contains("Bob"));
  saveScreenshot(w(), "app-connected");

  // The server connection drops during the session: the hang-up stays in reach.
  server->closeClient();
  ASSERT_TRUE(waitUntil([&] { return !app->session().online(); }));
  EXPECT_EQ(app->session().phase(), SupportSession::Phase::connecting);
  EXPECT_EQ(shownScreenName(w()), "connectedScreen");
  saveScreenshot(w(), "app-connected-server-lost");
  // It comes back (the session reconnects after 3 s): register again, still in the session.
  ASSERT_TRUE(waitUntil([&] { return server->openClients() == 1 && !waitForMessage("register").isEmpty(); },
                        std::chrono::milliseconds(8000)));
  server->clearReceived();

  clickButton("Verbindung beenden");
  EXPECT_EQ(waitForMessage("hangup"), (QJsonObject{{"type", "hangup"}, {"sessionId", "s-2"}}));
  EXPECT_TRUE(waitUntil([&] { return !app->session().sessionRunning(); }));
  EXPECT_EQ(app->session().statusText(), "Verbindung beendet");
}

TEST_F(SupportWindowClicks, EachShowOfTheWindowStartsTheSessionAgain) {
  app->show();
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
  ASSERT_FALSE(waitForMessage("register").isEmpty());
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(server->connectionCount(), 1) << "one start per show";

  w()->hide();
  ASSERT_TRUE(waitUntil([&] { return !w()->isExposed(); }));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(server->connectionCount(), 1) << "hiding starts nothing";
  app->show();
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
}

}  // namespace
}  // namespace korventa::test
