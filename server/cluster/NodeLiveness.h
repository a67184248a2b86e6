#pragma once
// Which nodes of a cluster count as dead. Every node writes its heartbeat (the database's clock, in
// milliseconds) every heartbeat interval; a node whose last heartbeat is older than the timeout, or
// whose row is gone, is dead: its devices are offline and every request and session through it ends.

#include <QHash>
#include <QSet>
#include <QString>

namespace korventa::server::cluster {

struct LivenessTimes {
  qint64 heartbeatMs = 1000;
  qint64 timeoutMs = 5000;  // several heartbeats, so one slow write does not kill a node
};

// Of the nodes this one deals with (`linked`), those that are dead at `nowMs` by `heartbeats` (node →
// its last heartbeat). This node itself is never among them.
QSet<QString> deadAmong(const QSet<QString>& linked, const QHash<QString, qint64>& heartbeats, qint64 nowMs,
                        const QString& self, const LivenessTimes& times);

bool isAlive(qint64 heartbeatMs, qint64 nowMs, const LivenessTimes& times);

}  // namespace korventa::server::cluster
