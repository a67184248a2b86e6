#pragma once
// The console's login on the front door, and who a supporter WebSocket belongs to:
//   POST /korventa-support/login    {"login", "password", "code"} -> 200 with the session cookie, 401, 429
//   POST /korventa-support/logout   ends the login of the request's cookie -> 204
//   GET  /korventa-support/session  -> 200 {"mode", "account"?, "remainingSeconds"?} or 401; reads only
//   POST /korventa-support/session  counts as use (the console's sign of life) -> 200 as GET, or 401
// Answers always say only "login-failed", never which of the three fields was wrong.

#include "server/HttpRequestHead.h"
#include "server/StaticFiles.h"
#include "server/SupporterIdentity.h"
#include "server/accounts/SupporterMode.h"
#include "server/accounts/LoginLimiter.h"
#include "server/accounts/LoginSessions.h"

#include <functional>
#include <optional>

namespace korventa::server {

class AccountStore;
class SecretSealer;

inline constexpr char kLoginPath[] = "/korventa-support/login";
inline constexpr char kLogoutPath[] = "/korventa-support/logout";
inline constexpr char kSessionPath[] = "/korventa-support/session";
inline constexpr char kSessionCookie[] = "korventa_session";

class SupporterLogin {
 public:
  SupporterLogin(SupporterMode mode, AccountStore& accounts, const SecretSealer& sealer, LoginSessions& sessions,
                 LoginLimiter& limiter, std::function<qint64()> unixMs);

  SupporterMode mode() const { return mode_; }
  static bool handles(const QByteArray& path);
  HttpResponse respond(const HttpRequestHead& request);

  // The account behind a request's Cookie field while its login lasts and the account may log in;
  // `touch` counts it as use.
  std::optional<SupporterIdentity> identityFor(const QByteArray& cookieField, bool touch);

 private:
  HttpResponse login(const HttpRequestHead& request);
  HttpResponse logout(const HttpRequestHead& request);
  HttpResponse session(const HttpRequestHead& request, bool touch);
  bool checkCredentials(const QString& login, const QByteArray& password, const QString& code);

  SupporterMode mode_;
  AccountStore& accounts_;
  const SecretSealer& sealer_;
  LoginSessions& sessions_;
  LoginLimiter& limiter_;
  std::function<qint64()> unixMs_;
  QString unknownAccountHash_;  // checked for a login that does not exist, so the time taken tells nothing
};

// The value of `name` in a Cookie field; empty when it is not there.
QString cookieValue(const QByteArray& cookieField, const QByteArray& name);

}  // namespace korventa::server
