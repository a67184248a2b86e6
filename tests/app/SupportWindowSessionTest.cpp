// A whole remote session from the window: "Zulassen" sends "accept", the server's session start runs the
// real WebRTC screen-sharing peer, the server connection drops and comes back while the session keeps its
// screen, and "Verbindung beenden" sends "hangup".
#include "tests/app/AppFixture.h"

namespace korventa::test {
namespace {

using SupportWindowClicks = AppFixture;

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
  EXPECT_EQ(findItem(w(), "statusLine")->property("text").toString(), "Verbindung beendet");
}

}  // namespace
}  // namespace korventa::test
