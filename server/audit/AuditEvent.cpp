/*
 * Translates event kinds to their text names and back through one table, so that both directions
 * agree.
 */
#include "server/audit/AuditEvent.h"

#include <array>
#include <utility>

namespace korventa::server {
namespace {

// A new kind needs a row here and a larger array size; without the row kindName() returns an empty
// string for it.
constexpr std::array<std::pair<AuditEvent::Kind, const char*>, 6> kNames = {{
    {AuditEvent::Kind::request, "request"},
    {AuditEvent::Kind::decision, "decision"},
    {AuditEvent::Kind::sessionStart, "session-start"},
    {AuditEvent::Kind::sessionEnd, "session-end"},
    {AuditEvent::Kind::report, "report"},
    {AuditEvent::Kind::refused, "refused"},
}};

}  // namespace

QString kindName(AuditEvent::Kind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return QString::fromLatin1(name);
  }
  return {};
}

// The name must match exactly, case included. When none does, `*kind` keeps its old value, so look
// at the result first.
bool kindFromName(const QString& name, AuditEvent::Kind* kind) {
  for (const auto& [k, n] : kNames) {
    if (name == QLatin1String(n)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace korventa::server
