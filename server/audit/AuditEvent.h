#pragma once
// One entry of the audit trail, as the signalling core reports it: what happened (a request, the
// decision on it, the start or end of a session, the agent's report of what moved, or a connect the
// server refused before it reached the person), to which request or session and device, who asked, when
// and for how long. A plain value; the audit log keeps it as given.

#include <QJsonObject>
#include <QString>

#include <functional>

namespace korventa::server {

struct AuditEvent {
  enum class Kind { request, decision, sessionStart, sessionEnd, report, refused };

  Kind kind = Kind::request;
  qint64 atMs = 0;  // wall clock, milliseconds since the epoch
  QString sessionId;
  QString deviceId;
  // Who asked: the account the server checked (empty when not verified), its display name and
  // organisation as kept for the account, the name the requester typed, and the address they came from.
  bool verified = false;
  QString account;
  QString displayName;
  QString organisation;
  QString typedName;
  QString address;
  // decision: accepted | refused | expired | withdrawn; sessionEnd: why it ended (agent-hangup,
  // supporter-hangup, agent-offline, supporter-gone, agent-rejected); refused (no session ID): wrong-code
  // (a wrong code, or a device that is not online) | busy (the device is in another request or session);
  // empty otherwise.
  QString outcome;
  // decision: since the request; sessionEnd: since the start; -1 where it does not apply.
  qint64 durationMs = -1;
  // report: what moved (the agent's report as checked, see SessionReport.h); empty otherwise.
  QJsonObject moved;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Where the signalling core hands its events; empty: nothing is recorded.
using AuditSink = std::function<void(const AuditEvent&)>;

QString kindName(AuditEvent::Kind kind);  // "request", "decision", "session-start", "session-end", "report", "refused"
bool kindFromName(const QString& name, AuditEvent::Kind* kind);

}  // namespace korventa::server
