#pragma once
// One SQL statement prepared once on a connection and run many times. Qt's PostgreSQL driver prepares
// on the server: a QSqlQuery made, prepared and dropped per use costs three round trips (PREPARE,
// EXECUTE, DEALLOCATE), a statement kept prepared one. After a failed run it is prepared again on its
// next use (the connection may have been opened anew).

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

namespace korventa::server {

class PreparedStatement {
 public:
  PreparedStatement(QSqlDatabase& db, QString sql);

  // The prepared query to bind values to; nullptr when it cannot be prepared (error() says why).
  QSqlQuery* query();
  // Runs it with the values bound; `what` names it in the warning of a failure.
  bool exec(const char* what);
  QString error() const;

 private:
  QSqlQuery query_;
  QString sql_;
  bool ready_ = false;
};

}  // namespace korventa::server
