#pragma once
// Who a supporter connection belongs to. `verified` is true only when the server itself checked the
// account (a login with password and second factor); a connection without it is anyone who reached the
// supporter endpoint, and its name is whatever it typed.

#include <QString>

namespace korventa::server {

struct SupporterIdentity {
  bool verified = false;
  QString account;       // the login name; empty when not verified
  QString displayName;   // as kept for the account
  QString organisation;  // as kept for the account
};

}  // namespace korventa::server
