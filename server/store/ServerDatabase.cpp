/*
 * Chooses the location, adds the password from its file and opens the database. The password goes
 * into a local copy, so the caller's location stays without it. A password file that cannot be
 * read stops the opening, even for SQLite.
 */
#include "server/store/ServerDatabase.h"

namespace korventa::server {

std::unique_ptr<Database> openServerDatabase(const QString& stateDir, const std::optional<DatabaseLocation>& location,
                                             const QString& passwordFile, QString* error) {
  DatabaseLocation where = location.value_or(DatabaseLocation::sqliteFile(stateDir + "/korventa.sqlite"));
  if (!passwordFile.isEmpty()) {
    const std::optional<QString> password = readPasswordFile(passwordFile, error);
    if (!password) return nullptr;
    where.password = *password;
  }
  std::unique_ptr<Database> database = Database::open(where, error);
  if (!database) *error = QStringLiteral("cannot open the database: %1").arg(*error);
  return database;
}

}  // namespace korventa::server
