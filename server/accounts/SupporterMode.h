#pragma once
// Who may use the supporter endpoint: anyone with a device's ID and code (`open`, for a local trial), or
// only supporters logged in with an account (`accounts`).

namespace korventa::server {

enum class SupporterMode { open, accounts };

}  // namespace korventa::server
