#pragma once
// `korventa-server audit [--state-dir DIR] [--since T] [--until T] [--account NAME] [--device ID]
// [--format text|jsonl]`: lists the audit trail, oldest first, on standard output. T is an ISO 8601 date
// or date and time (UTC unless it carries an offset); a date alone means its whole day.

#include <QString>
#include <QStringList>

#include <cstdio>

namespace korventa::server {

// `arguments` as the program got them, "audit" second; `defaultStateDir` is the server's. Returns the exit status: 0, 1 when the
// database cannot be read, 2 for a wrong command line.
int runAuditCommand(const QStringList& arguments, const QString& defaultStateDir, std::FILE* out = stdout,
                    std::FILE* err = stderr);

}  // namespace korventa::server
