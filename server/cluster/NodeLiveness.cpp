/*
 * Judges nodes purely from the heartbeat times and the clock value handed in, so the caller must
 * supply both from the same clock.
 */
#include "server/cluster/NodeLiveness.h"

namespace korventa::server::cluster {

bool isAlive(qint64 heartbeatMs, qint64 nowMs, const LivenessTimes& times) {
  // With the default timeout, an age of 5000 ms is still alive and 5001 ms is dead.
  return nowMs - heartbeatMs <= times.timeoutMs;
}

QSet<QString> deadAmong(const QSet<QString>& linked, const QHash<QString, qint64>& heartbeats, qint64 nowMs,
                        const QString& self, const LivenessTimes& times) {
  QSet<QString> dead;
  for (const QString& node : linked) {
    if (node == self) continue;
    const auto it = heartbeats.constFind(node);
    if (it == heartbeats.constEnd() || !isAlive(*it, nowMs, times)) dead.insert(node);
  }
  return dead;
}

}  // namespace korventa::server::cluster
