// Real mouse events on the window's buttons reach the loopback server as "reject"; showing the window
// starts the session; a request asks for attention and brings the window to the front.
#include "tests/app/AppFixture.h"

namespace korventa::test {
namespace {

using SupportWindowClicks = AppFixture;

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
  EXPECT_TRUE(visibleTexts(w()).contains("Alice möchte deinen Computer fernsteuern."));
  saveScreenshot(w(), "app-incoming");

  clickButton("Ablehnen");
  const QJsonObject reject = waitForMessage("reject");
  EXPECT_EQ(reject, (QJsonObject{{"type", "reject"}, {"sessionId", "s-1"}}));
  EXPECT_TRUE(waitForScreen("readyScreen"));
  EXPECT_EQ(app->session().statusText(), "Bereit für Verbindung");
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(server->received().size(), 1) << "one click, one message: " << server->received().join(' ').toStdString();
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
