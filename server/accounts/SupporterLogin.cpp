/*
 * Answers the three login paths and turns a Cookie field into the supporter behind it. A login
 * passes the limiter first, then checkCredentials(), and only then gets a session, whose token
 * travels in the cookie. Later requests come back through identityFor(), which reads the account
 * again, so a disabled account or changed credentials end a login that is still running. The
 * account store, sealer, sessions and limiter are held by reference and must outlive the
 * SupporterLogin object.
 */
#include "server/accounts/SupporterLogin.h"

#include "server/ServerLog.h"
#include "server/accounts/AccountStore.h"
#include "server/accounts/PasswordHash.h"
#include "server/accounts/SecretSealer.h"
#include "server/accounts/Totp.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace korventa::server {
namespace {

HttpResponse json(int status, const QJsonObject& body) {
  return {status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), {}};
}

HttpResponse error(int status, const char* code) { return json(status, {{"error", QLatin1String(code)}}); }

// No Max-Age or Expires, so the browser keeps the cookie for its own session and the server's idle
// timeout decides how long the login lasts.
QByteArray sessionCookie(const QString& token) {
  return "Set-Cookie: " + QByteArray(kSessionCookie) + "=" + token.toLatin1() +
         "; HttpOnly; Secure; SameSite=Strict; Path=/";
}

// Name and Path must stay the same as in sessionCookie(): a browser replaces a cookie only when
// both match. Max-Age=0 makes it drop the cookie at once.
QByteArray clearedCookie() {
  return "Set-Cookie: " + QByteArray(kSessionCookie) + "=; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=0";
}

QJsonObject accountJson(const SupporterIdentity& identity) {
  return {{"login", identity.account}, {"displayName", identity.displayName}, {"organisation", identity.organisation}};
}

}  // namespace

// The first pair with the name wins, and names are compared case-sensitively. Only the first "="
// splits a pair, so "a=1; b=x=y" gives "x=y" for "b"; a pair with no "=" or with nothing before it
// is skipped.
QString cookieValue(const QByteArray& cookieField, const QByteArray& name) {
  for (const QByteArray& pair : cookieField.split(';')) {
    const QByteArray trimmed = pair.trimmed();
    const qsizetype eq = trimmed.indexOf('=');
    if (eq > 0 && trimmed.left(eq) == name) return QString::fromLatin1(trimmed.mid(eq + 1));
  }
  return {};
}

// The hash for unknown accounts is made once here, by the same hashPassword() that makes new
// account hashes, so a request pays only for checking it.
SupporterLogin::SupporterLogin(SupporterMode mode, AccountStore& accounts, const SecretSealer& sealer,
                               LoginSessions& sessions, LoginLimiter& limiter, std::function<qint64()> unixMs)
    : mode_(mode),
      accounts_(accounts),
      sealer_(sealer),
      sessions_(sessions),
      limiter_(limiter),
      unixMs_(std::move(unixMs)),
      unknownAccountHash_(hashPassword("no account has this password").value_or(QString())) {}

bool SupporterLogin::handles(const QByteArray& path) {
  return path == kLoginPath || path == kLogoutPath || path == kSessionPath;
}

// Call this only for a path that handles() accepts: a POST to any other path would end up in
// logout().
HttpResponse SupporterLogin::respond(const HttpRequestHead& request) {
  const QByteArray path = request.path();
  if (path == kSessionPath) {
    if (request.method == "GET" || request.method == "HEAD") return session(request, false);
    if (request.method == "POST") return session(request, true);
    return StaticFiles::error(405);
  }
  if (request.method != "POST") return StaticFiles::error(405);
  return path == kLoginPath ? login(request) : logout(request);
}

// Open mode answers 200 without an account. The 401 names the mode too, so the console can tell
// that a login is needed.
HttpResponse SupporterLogin::session(const HttpRequestHead& request, bool touch) {
  if (mode_ == SupporterMode::open) return json(200, {{"mode", "open"}});
  const std::optional<SupporterIdentity> identity = identityFor(request.field("cookie"), touch);
  if (!identity) return json(401, {{"mode", "accounts"}, {"error", "no-session"}});
  // Asked after identityFor(), so that a touch made there has already happened. The seconds are
  // rounded up: 1500 ms gives 2 and 1 ms still gives 1, so a login with time left is not shown as
  // 0.
  const qint64 remaining = sessions_.remainingMs(cookieValue(request.field("cookie"), kSessionCookie));
  return json(200, {{"mode", "accounts"}, {"account", accountJson(*identity)},
                    {"remainingSeconds", static_cast<double>((remaining + 999) / 1000)}});
}

HttpResponse SupporterLogin::login(const HttpRequestHead& request) {
  if (mode_ == SupporterMode::open) return error(404, "open-mode");
  // A prefix test, so that "application/json; charset=utf-8" passes as well.
  if (!request.field("content-type").startsWith("application/json")) return error(415, "json-expected");
  // A body that is not a JSON object gives an empty form. Its empty fields then go through the
  // limiter and fail as an ordinary login, without an answer of their own.
  const QJsonObject form = QJsonDocument::fromJson(request.body).object();
  // Accounts are looked up in this form, so " Desk1 " and "desk1" are the same login. The code
  // loses its spaces in the same spirit, because apps show it as "123 456".
  const QString login = form.value("login").toString().trimmed().toLower();
  const QByteArray password = form.value("password").toString().toUtf8();
  const QString code = form.value("code").toString().remove(u' ');
  // Names that cannot be an account share the empty key, so whatever text is typed adds no keys of
  // its own to the limiter.
  const QString limitKey = isValidLogin(login) ? login : QString();
  // Asked before the credentials are looked at: a delayed attempt costs no password hashing and is
  // not recorded as another failure.
  const qint64 delay = limiter_.delayMs(limitKey, request.peerAddress);
  if (delay > 0) {
    // Body and Retry-After carry the same number, rounded up (2500 ms gives 3), so a client that
    // waits that long does not come back too early.
    HttpResponse r = json(429, {{"error", "login-delayed"}, {"retryAfterSeconds", static_cast<double>((delay + 999) / 1000)}});
    r.extraFields.append("Retry-After: " + QByteArray::number((delay + 999) / 1000));
    return r;
  }
  if (!checkCredentials(login, password, code)) {
    limiter_.recordFailure(limitKey, request.peerAddress);
    qCInfo(lcServer, "supporter login refused from %s", qPrintable(request.peerAddress));
    return error(401, "login-failed");
  }
  limiter_.recordSuccess(login, request.peerAddress);
  // Read again because checkCredentials() may have stored a new password hash. The session keeps
  // the epoch as it stands now, and identityFor() compares against it.
  const Account account = *accounts_.find(login);
  const QString token = sessions_.create(login, account.credentialsEpoch);
  if (token.isEmpty()) return error(503, "unavailable");  // the shared logins' database is away
  qCInfo(lcServer, "supporter %s logged in from %s", qPrintable(login), qPrintable(request.peerAddress));
  const SupporterIdentity identity{true, account.login, account.displayName, account.organisation};
  // The session has just been created, so its remaining time is the whole idle timeout.
  HttpResponse r = json(200, {{"mode", "accounts"}, {"account", accountJson(identity)},
                              {"remainingSeconds", static_cast<double>(sessions_.idleTimeoutMs() / 1000)}});
  r.extraFields.append(sessionCookie(token));
  return r;
}

// The order matters: password first, then the account's state, then the code, and the TOTP step is
// taken last. Each failure returns the same false, and only the log tells an unsealing failure
// apart.
bool SupporterLogin::checkCredentials(const QString& login, const QByteArray& password, const QString& code) {
  const std::optional<Account> account = isValidLogin(login) ? accounts_.find(login) : std::nullopt;
  if (!account) {
    verifyPassword(unknownAccountHash_, password);
    return false;
  }
  // The password is verified before `disabled` is looked at, so a disabled account costs the same
  // hashing as an active one.
  if (!verifyPassword(account->passwordHash, password) || account->disabled) return false;
  const std::optional<QByteArray> secret = sealer_.open(account->sealedTotpSecret);
  if (!secret) {
    qCWarning(lcServer, "the second factor of %s cannot be unsealed (another key file?)", qPrintable(login));
    return false;
  }
  const qint64 now = unixMs_();
  const std::optional<qint64> step = matchingTotpStep(*secret, code, now / 1000);
  // A matching code is not enough: the store must also accept its step. An attempt with a wrong
  // password never gets here and so cannot use up the step of a genuine code.
  if (!step || !accounts_.takeTotpStep(login, *step, now)) return false;
  // Only a successful login has the plain password at hand and proven, so this is the place to
  // renew an outdated hash. If hashing fails, the old hash stays and the login still succeeds.
  if (needsRehash(account->passwordHash)) {
    if (const auto fresh = hashPassword(password)) accounts_.replacePasswordHash(login, *fresh);
  }
  return true;
}

// Answers 204 and clears the cookie whether or not a session was found, so a repeated logout is
// harmless.
HttpResponse SupporterLogin::logout(const HttpRequestHead& request) {
  sessions_.remove(cookieValue(request.field("cookie"), kSessionCookie));
  HttpResponse r{204, {}, {}, {}};
  r.extraFields.append(clearedCookie());
  return r;
}

std::optional<SupporterIdentity> SupporterLogin::identityFor(const QByteArray& cookieField, bool touch) {
  const QString token = cookieValue(cookieField, kSessionCookie);
  if (token.isEmpty()) return std::nullopt;
  const std::optional<LoginSession> session = sessions_.find(token, touch);
  if (!session) return std::nullopt;
  const std::optional<Account> account = accounts_.find(session->login);
  // The epoch ties a session to the credentials it was made with: one created at epoch 3 ends once
  // the account is at 4. Removing it, instead of just refusing, means that enabling the account
  // again does not revive old logins.
  if (!account || account->disabled || account->credentialsEpoch != session->credentialsEpoch) {
    sessions_.remove(token);
    return std::nullopt;
  }
  return SupporterIdentity{true, account->login, account->displayName, account->organisation};
}

}  // namespace korventa::server
