// Real mouse events on the window's buttons reach the loopback server as "reject"; showing the window
// starts the session; a request asks for attention and brings the window to the front.
#include "tests/app/AppFixture.h"

#include <QAccessible>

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
  // The window must have lost the focus before the request is sent. If it were still active, the
  // later wait for w()->isActive() would succeed at once and prove nothing about the request.
  ASSERT_TRUE(waitUntil([&] { return other.isActive() && !w()->isActive(); }));
  // The listener has to exist before sendRequest, because the call for attention may come as soon
  // as the request is handled.
  AttentionListener attention;
  ASSERT_TRUE(attention.ok());

  sendRequest("s-1", "Alice");
  EXPECT_TRUE(waitUntil([&] { return attention.askedFor(w()->winId()); })) << "a request asks for attention";
  EXPECT_TRUE(waitUntil([&] { return w()->isActive(); })) << "and brings the window to the front";
  EXPECT_TRUE(visibleTexts(w()).contains("Alice möchte deinen Computer fernsteuern."));
  saveScreenshot(w(), "app-incoming");

  clickButton("Ablehnen");
  const QJsonObject reject = waitForMessage("reject");
  // The whole object is compared, so an extra key or another session's id fails as well.
  EXPECT_EQ(reject, (QJsonObject{{"type", "reject"}, {"sessionId", "s-1"}}));
  EXPECT_TRUE(waitForScreen("readyScreen"));
  EXPECT_EQ(findItem(w(), "statusLine")->property("text").toString(), "Bereit für Verbindung");
  // A second message from the same click would come a little later, so the event loop runs on
  // before the count. The count covers the whole list: the registration must no longer be in it.
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(server->received().size(), 1) << "one click, one message: " << server->received().join(' ').toStdString();
}

// What a screen reader is told of the item with this objectName (the interface the AT-SPI bridge reads).
QString accessibleName(QQuickWindow* window, const char* objectName) {
  QQuickItem* item = findItem(window, QString::fromLatin1(objectName));
  // A missing item, a hidden one and one without an accessible interface all give an empty string.
  // An empty result therefore means that nothing is announced, not that the item exists without a
  // name.
  if (!item || !item->isVisible()) return {};
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

TEST_F(SupportWindowClicks, ARequestTheServerCheckedIsShownAsCheckedAndAnyOtherNameAsNotChecked) {
  showAndRegister();
  const QString warning = QStringLiteral("Name nicht geprüft. Lass niemanden zu, den du nicht kennst.");

  // "supporter" and "verifiedName" differ on purpose: the texts below must show "Anna Berger",
  // which proves that the checked name replaces the typed "Anna".
  server->sendJson({{"type", "connection-request"}, {"sessionId", "s-1"}, {"supporter", "Anna"},
                    {"verified", true}, {"verifiedName", "Anna Berger"}, {"verifiedOrganisation", "Beispiel GmbH"}});
  ASSERT_TRUE(waitForScreen("incomingScreen"));
  QStringList texts = visibleTexts(w());
  EXPECT_TRUE(texts.contains("Geprüft: Anna Berger · Beispiel GmbH")) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains("Anna Berger möchte deinen Computer fernsteuern."));
  EXPECT_FALSE(texts.contains(warning));
  EXPECT_EQ(accessibleName(w(), "requesterIdentity"), "Geprüft: Anna Berger · Beispiel GmbH");
  saveScreenshot(w(), "app-incoming-verified");

  // The same name typed by whoever asks, from a server that does not vouch for it.
  server->sendJson({{"type", "connection-request"}, {"sessionId", "s-2"}, {"supporter", "Anna Berger"},
                    {"verifiedName", "Anna Berger"}, {"verifiedOrganisation", "Beispiel GmbH"}});
  // The incoming screen is still up from s-1, so waiting for the screen would return at once with
  // the old texts. Only the warning tells that s-2 is shown.
  ASSERT_TRUE(waitUntil([&] { return visibleTexts(w()).contains(warning); }));
  texts = visibleTexts(w());
  EXPECT_TRUE(texts.contains("Anna Berger möchte deinen Computer fernsteuern."));
  // The comparison is case-sensitive: the warning's own "geprüft" does not match, while a leftover
  // "Geprüft: …" line would.
  for (const QString& t : texts) EXPECT_FALSE(t.contains("Geprüft")) << t.toStdString();
  EXPECT_EQ(accessibleName(w(), "unverifiedWarning"), warning);
  EXPECT_TRUE(accessibleName(w(), "requesterIdentity").isEmpty());
  saveScreenshot(w(), "app-incoming-unverified");
}

TEST_F(SupportWindowClicks, EachShowOfTheWindowStartsTheSessionAgain) {
  app->show();
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
  ASSERT_FALSE(waitForMessage("register").isEmpty());
  // This leaves time for an unwanted second connection, which the check right after the first one
  // would miss.
  pumpFor(std::chrono::milliseconds(200));
  EXPECT_EQ(server->connectionCount(), 1) << "one start per show";

  w()->hide();
  ASSERT_TRUE(waitUntil([&] { return !w()->isExposed(); }));
  pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(server->connectionCount(), 1) << "hiding starts nothing";
  app->show();
  // The count goes from 1 to 2, so showing the window again opens a new connection.
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
}

}  // namespace
}  // namespace korventa::test
