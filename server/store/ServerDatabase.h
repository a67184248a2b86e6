#pragma once
// The database of a server's state, as the server and its commands (supporter, audit) find it: the
// --database location when one is given (with its password from --database-password-file), else
// korventa.sqlite in the state directory.

#include "server/store/Database.h"
#include "server/store/DatabaseLocation.h"

#include <QString>

#include <memory>
#include <optional>

namespace korventa::server {

std::unique_ptr<Database> openServerDatabase(const QString& stateDir, const std::optional<DatabaseLocation>& location,
                                             const QString& passwordFile, QString* error);

}  // namespace korventa::server
