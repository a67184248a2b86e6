#pragma once
// `korventa-server supporter add|list|disable|enable|reset …`: the operator's management of supporter
// accounts, on the same state directory as the server.

#include <QStringList>

namespace korventa::server {

// `arguments` as the program got them ("korventa-server", "supporter", …). The exit status.
int runSupporterCommand(const QStringList& arguments);

}  // namespace korventa::server
