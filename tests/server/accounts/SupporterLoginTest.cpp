// The console's login endpoints on a real accounts table, with hand-driven clocks.
#include "server/accounts/AccountEnrolment.h"
#include "server/accounts/AccountStore.h"
#include "server/accounts/SecretSealer.h"
#include "server/accounts/SupporterLogin.h"
#include "server/accounts/Totp.h"
#include "server/store/Database.h"
#include "tests/server/accounts/AccountsTable.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korventa::server {
namespace {

// Enrols one account, anna, and drives SupporterLogin by building requests in memory, with no
// network. Two clocks are moved separately: unixMs decides which codes are valid, monotonic drives
// session ends and login delays. A test that needs a new code advances the first, one that waits
// out a delay or an idle time the second.
class Login : public AccountsTable {
 protected:
  void SetUp() override {
    AccountsTable::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check the lines
    // below would dereference a null store.
    if (HasFatalFailure()) return;
    QString error;
    sealer = SecretSealer::openOrCreate(dir.filePath("accounts.key"), &error);
    ASSERT_TRUE(sealer) << error.toStdString();
    const auto enrolled = enrolAccount(*store, *sealer, {"anna", "Anna Berger", "Beispiel GmbH"}, "lang genug 1", 1, &error);
    ASSERT_TRUE(enrolled) << error.toStdString();
    // Enrolment hands back the secret, from which the tests work out codes as an authenticator app
    // would.
    secret = *enrolled;
    login = std::make_unique<SupporterLogin>(SupporterMode::accounts, *store, *sealer, sessions, limiter,
                                            [this] { return unixMs; });
  }

  // Takes seconds, while unixMs is in milliseconds, hence the divisions by 1000 in the tests. It
  // reads the current secret, so after a reset that member must be replaced first.
  QString codeAt(qint64 unixSeconds) const { return hotpCode(secret, static_cast<quint64>(totpStep(unixSeconds))); }

  // The peer address is what the login delays are counted by; the default plays Anna's own
  // address.
  HttpRequestHead post(const QByteArray& path, const QJsonObject& body, const QString& from = "198.51.100.7") const {
    HttpRequestHead h;
    h.method = "POST";
    h.target = path;
    h.fields.insert("content-type", "application/json");
    h.body = QJsonDocument(body).toJson();
    h.peerAddress = from;
    return h;
  }

  HttpResponse logIn(const QString& password, const QString& code, const QString& from = "198.51.100.7") {
    return login->respond(post(kLoginPath, {{"login", "anna"}, {"password", password}, {"code", code}}, from));
  }

  // Returns the whole value with its attributes, or an empty array when no cookie is set. A
  // request needs just the part before the first semicolon, so callers cut it there.
  static QByteArray cookieOf(const HttpResponse& r) {
    for (const QByteArray& f : r.extraFields) {
      if (f.startsWith("Set-Cookie: ")) return f.mid(12);
    }
    return {};
  }

  std::unique_ptr<SecretSealer> sealer;
  QByteArray secret;
  qint64 monotonic = 0;
  // 1,800,000,000 s is a multiple of 30, so the tests begin exactly on a step, and adding 30 s
  // gives exactly the next one.
  qint64 unixMs = 1'800'000'000'000;
  // With a lifetime of an hour, the sessions in these tests can end by idling but not by age.
  LoginSessions sessions{std::chrono::seconds(60), std::chrono::hours(1), [this] { return monotonic; }};
  LoginLimiter limiter{{}, [this] { return monotonic; }};
  // Declared last and so destroyed first, before the limiter, sessions and sealer it was built
  // with.
  std::unique_ptr<SupporterLogin> login;
};

TEST_F(Login, RefusesWrongPartsAlikeAndGivesAStrictCookieForTheRightOnes) {
  const qint64 now = unixMs / 1000;
  // Each row has one wrong part. The wrong code lies 90 s ahead, three steps and so outside the
  // one step of skew.
  const struct {
    const char* what;
    QString password;
    QString code;
  } wrong[] = {
      {"wrong password", "lang genug 2", codeAt(now)},
      {"wrong code", "lang genug 1", codeAt(now + 90)},
      {"no code", "lang genug 1", ""},
  };
  for (const auto& c : wrong) {
    const HttpResponse r = logIn(c.password, c.code);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, R"({"error":"login-failed"})") << c.what;
    EXPECT_TRUE(cookieOf(r).isEmpty()) << c.what;
  }
  // An unknown login gets the same body as a wrong password, so the answer does not reveal which
  // accounts exist.
  const HttpResponse unknown =
      login->respond(post(kLoginPath, {{"login", "nobody"}, {"password", "lang genug 1"}, {"code", codeAt(now)}}));
  EXPECT_EQ(unknown.body, R"({"error":"login-failed"})");

  monotonic += 1000;  // three failures: the next attempt waits a second
  // This code was already sent above with the wrong password. It still works, so a failed attempt
  // does not use a code up.
  const HttpResponse ok = logIn("lang genug 1", codeAt(now));
  ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
  const QByteArray cookie = cookieOf(ok);
  EXPECT_TRUE(cookie.startsWith("korventa_session=")) << cookie.toStdString();
  EXPECT_TRUE(cookie.endsWith("; HttpOnly; Secure; SameSite=Strict; Path=/")) << cookie.toStdString();
  const QJsonObject account = QJsonDocument::fromJson(ok.body).object().value("account").toObject();
  EXPECT_EQ(account.value("displayName").toString(), "Anna Berger");
  EXPECT_EQ(account.value("organisation").toString(), "Beispiel GmbH");

  // Cut to name and value, as a browser sends it back, and placed behind another cookie so that
  // the right one has to be picked out.
  const QByteArray cookieField = "other=1; " + cookie.left(cookie.indexOf(';'));
  const auto identity = login->identityFor(cookieField, false);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->verified);
  EXPECT_EQ(identity->account, "anna");
  EXPECT_FALSE(login->identityFor("korventa_session=" + QByteArray(64, 'a'), false));
  EXPECT_FALSE(store->find("anna")->passwordHash.isEmpty());
}

TEST_F(Login, ACodeWorksOnceAndADisabledOrResetAccountLosesItsLogins) {
  const qint64 now = unixMs / 1000;
  const HttpResponse first = logIn("lang genug 1", codeAt(now));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(logIn("lang genug 1", codeAt(now)).status, 401);       // replayed
  // One step back is within the skew and the code is correct; it is refused because a later step
  // has been taken.
  EXPECT_EQ(logIn("lang genug 1", codeAt(now - 30)).status, 401);  // older than the one taken
  unixMs += 30'000;
  const HttpResponse second = logIn("lang genug 1", codeAt(now + 30));
  ASSERT_EQ(second.status, 200);
  const QByteArray cookie = cookieOf(second).left(cookieOf(second).indexOf(';'));
  ASSERT_TRUE(login->identityFor(cookie, false));

  ASSERT_TRUE(store->setDisabled("anna", true));
  // Neither clock has moved and nobody logged out: disabling alone ends the login at once.
  EXPECT_FALSE(login->identityFor(cookie, false));
  unixMs += 30'000;
  // The code belongs to the current step and has not been used, so the refusal is due to the
  // disabled account.
  EXPECT_EQ(logIn("lang genug 1", codeAt(now + 60)).status, 401);
  ASSERT_TRUE(store->setDisabled("anna", false));
  unixMs += 30'000;
  const HttpResponse third = logIn("lang genug 1", codeAt(now + 90));
  ASSERT_EQ(third.status, 200);
  QString error;
  const auto fresh = resetAccount(*store, *sealer, "anna", "ganz neu 12345", &error);
  ASSERT_TRUE(fresh) << error.toStdString();
  EXPECT_FALSE(login->identityFor(cookieOf(third).left(cookieOf(third).indexOf(';')), false));
  // From here on codeAt has to use the new secret, or the last login would fail on its code.
  secret = *fresh;
  unixMs += 30'000;
  // New code with the old password: refused, and the same code then succeeds with the new
  // password.
  EXPECT_EQ(logIn("lang genug 1", codeAt(now + 120)).status, 401);
  EXPECT_EQ(logIn("ganz neu 12345", codeAt(now + 120)).status, 200);
}

TEST_F(Login, LogoutSessionStateAndIdleTimeout) {
  const HttpResponse ok = logIn("lang genug 1", codeAt(unixMs / 1000));
  const QByteArray cookie = cookieOf(ok).left(cookieOf(ok).indexOf(';'));
  HttpRequestHead state;
  state.method = "GET";
  state.target = kSessionPath;
  state.fields.insert("cookie", cookie);
  EXPECT_EQ(login->respond(state).status, 200);
  monotonic += 59'000;
  EXPECT_EQ(login->respond(state).status, 200);  // reading the state is not use …
  HttpRequestHead touch = state;
  // The same path with POST instead of GET: this one counts as use and restarts the idle time.
  touch.method = "POST";
  monotonic += 1'000;
  EXPECT_EQ(login->respond(state).status, 401);  // … so the login ended 60 s after it was made
  EXPECT_EQ(login->respond(touch).status, 401);

  // The code of the current step was spent on the first login, so the next step's code is sent,
  // one step ahead and within the skew. If it were refused, the line after next would send the
  // same code again once its time has come.
  const HttpResponse again = logIn("lang genug 1", codeAt(unixMs / 1000 + 30));
  unixMs += 30'000;
  const HttpResponse fresh = again.status == 200 ? again : logIn("lang genug 1", codeAt(unixMs / 1000));
  ASSERT_EQ(fresh.status, 200);
  touch.fields.insert("cookie", cookieOf(fresh).left(cookieOf(fresh).indexOf(';')));
  monotonic += 50'000;
  EXPECT_EQ(login->respond(touch).status, 200);  // a sign of life …
  // 100 s since the login, well past the 60 s idle limit, which the POST at 50 s has pushed back.
  monotonic += 50'000;
  EXPECT_EQ(login->respond(touch).status, 200);  // … keeps it going
  HttpRequestHead out = post(kLogoutPath, {});
  out.fields.insert("cookie", touch.field("cookie"));
  const HttpResponse loggedOut = login->respond(out);
  EXPECT_EQ(loggedOut.status, 204);
  // Max-Age=0 makes the browser drop the cookie. The check below sends it again anyway, to show
  // that the server has forgotten the session too.
  EXPECT_TRUE(cookieOf(loggedOut).contains("Max-Age=0"));
  EXPECT_EQ(login->respond(touch).status, 401);
}

TEST_F(Login, AnOutsidersGuessesDelayOnlyTheOutsider) {
  for (int i = 0; i < 50; ++i) {
    const HttpResponse r = logIn("geraten", "000000", "203.0.113.66");
    // The guesses come 100 ms apart, faster than the delay of a second that follows the third
    // failure, so some are answered 429 instead of 401.
    ASSERT_TRUE(r.status == 401 || r.status == 429) << r.status;
    monotonic += 100;
  }
  const HttpResponse delayed = logIn("lang genug 1", codeAt(unixMs / 1000), "203.0.113.66");
  EXPECT_EQ(delayed.status, 429);  // not even checked while the delay lasts
  EXPECT_TRUE(delayed.extraFields.first().startsWith("Retry-After: "));
  // The same code as in the delayed request: since that one was not checked, its code was not used
  // up.
  EXPECT_EQ(logIn("lang genug 1", codeAt(unixMs / 1000), "198.51.100.7").status, 200);
}

TEST_F(Login, MalformedRequestsAndOpenMode) {
  HttpRequestHead notJson = post(kLoginPath, {});
  notJson.fields.insert("content-type", "application/x-www-form-urlencoded");
  EXPECT_EQ(login->respond(notJson).status, 415);
  HttpRequestHead garbage = post(kLoginPath, {});
  garbage.body = "{\"login\": [1, 2";
  // JSON that breaks off is answered like a failed login, not with an error of its own.
  EXPECT_EQ(login->respond(garbage).status, 401);
  HttpRequestHead get = post(kLoginPath, {});
  get.method = "GET";
  EXPECT_EQ(login->respond(get).status, 405);

  // Shares the store, sessions and limiter with the other one. Anna's account exists, yet in open
  // mode the state needs no cookie and the login path answers 404.
  SupporterLogin open{SupporterMode::open, *store, *sealer, sessions, limiter, [this] { return unixMs; }};
  HttpRequestHead state;
  state.method = "GET";
  state.target = kSessionPath;
  const HttpResponse r = open.respond(state);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"mode":"open"})");
  EXPECT_EQ(open.respond(post(kLoginPath, {{"login", "anna"}})).status, 404);
}

}  // namespace
}  // namespace korventa::server
