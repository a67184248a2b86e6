#include "server/ServerLog.h"

namespace korventa::server {
Q_LOGGING_CATEGORY(lcServer, "korventa.server")
}  // namespace korventa::server
