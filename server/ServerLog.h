#pragma once
// The log category of everything the server notices while it runs ("korventa.server: …" on stderr).

#include <QLoggingCategory>

namespace korventa::server {
Q_DECLARE_LOGGING_CATEGORY(lcServer)
}  // namespace korventa::server
