/*
 * Connects the server nodes that share a PostgreSQL database: it passes messages between them,
 * records which node holds each device and notices nodes that stop answering. join() sets up the
 * tables, listens and writes the first heartbeat; from then on a timer runs beat(), which renews
 * the heartbeat, clears away dead nodes and reports them through onNodeDead. send() and
 * broadcast() go out through notify() and arrive in another node's onNotification(), which calls
 * onMessage. All of it uses the one connection in db_, and ages are judged by the database's
 * clock.
 */
#include "server/cluster/NodeBus.h"

#include "server/Secrets.h"
#include "server/ServerLog.h"
#include "server/cluster/BusFrame.h"
#include "server/store/SchemaMigrations.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace korventa::server {
namespace {

// Rows of large messages that nobody took (their node died first) go after this long.
constexpr qint64 kOrphanMs = 60'000;

// device_id is the primary key of cluster_devices, so a device belongs to at most one node at a
// time. claim() and claimAgain() rely on that key for their ON CONFLICT clauses.
std::vector<Migration> clusterMigrations() {
  return {Migration{1, QStringLiteral("nodes, online devices and large messages"), [](SqlDialect dialect) {
                      const QString key = dialect == SqlDialect::postgresql ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                                                            : QStringLiteral("INTEGER PRIMARY KEY");
                      return QStringList{
                          QStringLiteral("CREATE TABLE cluster_nodes (node TEXT PRIMARY KEY, heartbeat BIGINT NOT NULL)"),
                          QStringLiteral("CREATE TABLE cluster_devices (device_id TEXT PRIMARY KEY, node TEXT NOT NULL, "
                                         "since BIGINT NOT NULL)"),
                          QStringLiteral("CREATE INDEX cluster_devices_by_node ON cluster_devices (node)"),
                          QStringLiteral("CREATE TABLE cluster_messages (id %1, body TEXT NOT NULL, at BIGINT NOT NULL)")
                              .arg(key),
                      };
                    }}};
}

// The database's own clock, so that the nodes' clocks never have to agree.
constexpr char kNow[] = "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";

// Logs the failure and leaves the decision to the caller; several callers ignore the result
// because a later beat repeats the work.
bool exec(QSqlQuery& query, const char* what) {
  if (query.exec()) return true;
  qCWarning(lcServer) << "cluster:" << what << "failed:" << query.lastError().text().trimmed();
  return false;
}

}  // namespace

// Members are initialised in the order of their declaration, so db_ must be declared before the
// statements that use its connection. In claim_, both parts of the WITH see the data as it was
// when the statement began, so `before` yields the old node although the row is overwritten in the
// same statement. owner_ joins the heartbeat so that a device of a silent node counts as having no
// owner.
NodeBus::NodeBus(std::unique_ptr<Database> db, cluster::LivenessTimes times, QString nodeId)
    : db_(std::move(db)),
      times_(times),
      nodeId_(std::move(nodeId)),
      notify_(db_->connection(), QStringLiteral("SELECT pg_notify(:channel, :payload)")),
      claim_(db_->connection(),
             QStringLiteral("WITH before AS (SELECT node FROM cluster_devices WHERE device_id = :id), "
                            "claimed AS (INSERT INTO cluster_devices (device_id, node, since) VALUES (:id, :node, %1) "
                            "ON CONFLICT (device_id) DO UPDATE SET node = excluded.node, since = excluded.since) "
                            "SELECT node FROM before")
                 .arg(QLatin1String(kNow))),
      release_(db_->connection(), QStringLiteral("DELETE FROM cluster_devices WHERE device_id = :id AND node = :node")),
      owner_(db_->connection(),
             QStringLiteral("SELECT d.node FROM cluster_devices d JOIN cluster_nodes n ON n.node = d.node "
                            "WHERE d.device_id = :id AND n.heartbeat >= %1 - :timeout")
                 .arg(QLatin1String(kNow))) {
  connect(&heartbeat_, &QTimer::timeout, this, &NodeBus::beat);
}

std::unique_ptr<NodeBus> NodeBus::join(std::unique_ptr<Database> db, cluster::LivenessTimes times, QString* error) {
  if (!db || db->dialect() != SqlDialect::postgresql) {
    *error = QStringLiteral("several nodes need a PostgreSQL database (--database postgresql://…)");
    return nullptr;
  }
  const MigrationResult migrated = applyMigrations(db->connection(), QStringLiteral("cluster"), clusterMigrations());
  if (!migrated.ok) {
    *error = migrated.error;
    return nullptr;
  }
  // The token must have the form isNodeId asks for, since decodeEnvelope refuses messages from any
  // other sender.
  std::unique_ptr<NodeBus> bus(new NodeBus(std::move(db), times, randomToken(8)));
  bool wasThere = false;
  // Listening comes first, so that this node can already receive messages when its row appears to
  // the others. On failure the destructor of `bus` removes whatever rows were written.
  if (!bus->listen(error) || !bus->writeHeartbeat(&wasThere)) {
    // writeHeartbeat only logs its failure, so a general text is filled in here; listen() has
    // already set its own.
    if (error->isEmpty()) *error = QStringLiteral("cannot write this node's heartbeat");
    return nullptr;
  }
  bus->heartbeat_.start(static_cast<int>(times.heartbeatMs));
  return bus;
}

NodeBus::~NodeBus() {
  heartbeat_.stop();
  // Devices go before the node: sweep() finds abandoned devices through their node's row, and
  // without that row they would stay behind.
  for (const char* sql : {"DELETE FROM cluster_devices WHERE node = ?", "DELETE FROM cluster_nodes WHERE node = ?"}) {
    QSqlQuery query(db_->connection());
    query.prepare(QLatin1String(sql));
    query.addBindValue(nodeId_);
    exec(query, "leaving");
  }
}

bool NodeBus::listen(QString* error) {
  QSqlDriver* driver = db_->connection().driver();
  // Connected before subscribing, so that no notification arrives without a receiver.
  connect(driver, &QSqlDriver::notification, this, &NodeBus::onNotification);
  for (const QString& channel : {cluster::channelOf(nodeId_), QString::fromLatin1(cluster::kBroadcastChannel)}) {
    if (!driver->subscribeToNotification(channel)) {
      *error = QStringLiteral("cannot listen on %1: %2").arg(channel, driver->lastError().text().trimmed());
      return false;
    }
  }
  return true;
}

// Tries the UPDATE first. No affected row means that this node has just joined, or that another
// node swept its row away, and the INSERT then puts it there. rowWasThere tells beat() which it
// was; it is not set when the UPDATE itself fails.
bool NodeBus::writeHeartbeat(bool* rowWasThere) {
  QSqlQuery update(db_->connection());
  update.prepare(QStringLiteral("UPDATE cluster_nodes SET heartbeat = %1 WHERE node = ?").arg(QLatin1String(kNow)));
  update.addBindValue(nodeId_);
  if (!exec(update, "heartbeat")) return false;
  *rowWasThere = update.numRowsAffected() > 0;
  if (*rowWasThere) return true;
  QSqlQuery insert(db_->connection());
  insert.prepare(QStringLiteral("INSERT INTO cluster_nodes (node, heartbeat) VALUES (?, %1)").arg(QLatin1String(kNow)));
  insert.addBindValue(nodeId_);
  return exec(insert, "joining");
}

void NodeBus::beat() {
  bool wasThere = true;
  // Without a fresh heartbeat nothing else is attempted; the next tick of the timer tries again.
  if (!writeHeartbeat(&wasThere)) return;
  if (!wasThere) {
    qCWarning(lcServer) << "cluster: this node was taken for dead; claiming its devices again";
    // The sweep that removed this node's row also removed its devices, so they have to be entered
    // again.
    if (localDevices) claimAgain(localDevices());
  }
  QSqlQuery nodes(db_->connection());
  nodes.prepare(QStringLiteral("SELECT node, heartbeat, %1 FROM cluster_nodes").arg(QLatin1String(kNow)));
  if (!exec(nodes, "reading the nodes")) return;
  QHash<QString, qint64> heartbeats;
  qint64 now = 0;
  while (nodes.next()) {
    heartbeats.insert(nodes.value(0).toString(), nodes.value(1).toLongLong());
    // Read by the same query as the heartbeats, so that both sides of the comparison come from the
    // database's clock. The value of the last row stands.
    now = nodes.value(2).toLongLong();
  }
  counts_.nodesAlive = 0;
  for (auto it = heartbeats.cbegin(); it != heartbeats.cend(); ++it) {
    if (cluster::isAlive(*it, now, times_)) ++counts_.nodesAlive;
  }
  // `heartbeats` was read before the sweep, so the check below still sees the nodes whose rows are
  // deleted here.
  sweep(now);
  if (!linkedNodes || !onNodeDead) return;
  const QSet<QString> dead = cluster::deadAmong(linkedNodes(), heartbeats, now, nodeId_, times_);
  // Only the nodes still dead and still dealt with are remembered: one that came back, or that nothing
  // here refers to any more, is forgotten.
  declaredDead_.intersect(dead);
  // Reports a death once, not at every beat: a node in `dead` at three beats running triggers
  // onNodeDead at the first only. If it drops out of `dead` and later returns, it is reported
  // again.
  for (const QString& node : dead) {
    if (declaredDead_.contains(node)) continue;
    declaredDead_.insert(node);
    ++counts_.nodesDeclaredDead;
    qCWarning(lcServer) << "cluster: node" << node << "stopped answering; ending what went through it";
    onNodeDead(node);
  }
}

// Removes rows strictly older than the timeout, the exact complement of what ownerOf() accepts.
// With a timeout of 15,000 ms at time 100,000, a heartbeat of 85,000 stays and one of 84,999 goes.
// The devices must be deleted first because their statement looks up the dead nodes in
// cluster_nodes. Any node may do this for the whole cluster, but it never deletes its own node
// row.
void NodeBus::sweep(qint64 nowMs) {
  const qint64 deadBefore = nowMs - times_.timeoutMs;
  QSqlQuery devices(db_->connection());
  devices.prepare(QStringLiteral("DELETE FROM cluster_devices WHERE node IN (SELECT node FROM cluster_nodes WHERE heartbeat < ?)"));
  devices.addBindValue(deadBefore);
  exec(devices, "removing the devices of dead nodes");
  QSqlQuery nodes(db_->connection());
  nodes.prepare(QStringLiteral("DELETE FROM cluster_nodes WHERE heartbeat < ? AND node <> ?"));
  nodes.addBindValue(deadBefore);
  nodes.addBindValue(nodeId_);
  exec(nodes, "removing dead nodes");
  QSqlQuery orphans(db_->connection());
  orphans.prepare(QStringLiteral("DELETE FROM cluster_messages WHERE at < ?"));
  orphans.addBindValue(nowMs - kOrphanMs);
  exec(orphans, "removing old messages");
}

void NodeBus::send(const QString& node, const QJsonObject& message) {
  // The ID becomes part of a channel name, so anything of another form is dropped without a
  // message.
  if (!cluster::isNodeId(node)) return;
  notify(cluster::channelOf(node), cluster::encodeEnvelope({nodeId_, message, cluster::wallClockUs()}));
}

void NodeBus::broadcast(const QJsonObject& message) {
  // Inline only: the first node to take a row would remove it for all the others.
  const QByteArray envelope = cluster::encodeEnvelope({nodeId_, message, cluster::wallClockUs()});
  if (!cluster::inlinePayload(envelope)) {
    qCWarning(lcServer) << "cluster: a message to every node is too large to send:" << envelope.size() << "bytes";
    return;
  }
  notify(QString::fromLatin1(cluster::kBroadcastChannel), envelope);
}

// A large envelope is stored first, so that the row exists by the time the receiver learns its
// key. If the notification then fails, nothing is retried and sweep() removes the row once it is
// older than kOrphanMs. broadcast() has already refused envelopes that would need a row, so only
// messages to a single node take that path.
void NodeBus::notify(const QString& channel, const QByteArray& envelope) {
  std::optional<QByteArray> payload = cluster::inlinePayload(envelope);
  if (!payload) {
    QSqlQuery row(db_->connection());
    row.prepare(QStringLiteral("INSERT INTO cluster_messages (body, at) VALUES (?, %1) RETURNING id").arg(QLatin1String(kNow)));
    row.addBindValue(QString::fromUtf8(envelope));
    if (!exec(row, "storing a large message") || !row.next()) return;
    payload = cluster::rowPayload(row.value(0).toLongLong());
  }
  QSqlQuery* query = notify_.query();
  if (!query) return;
  query->bindValue(":channel", channel);
  query->bindValue(":payload", QString::fromUtf8(*payload));
  if (notify_.exec("cluster: notifying")) ++counts_.sent;
  // Ends the result set so that the prepared statement can be used again for the next message.
  query->finish();
}

void NodeBus::onNotification(const QString& channel, QSqlDriver::NotificationSource source, const QVariant& payload) {
  // This node listens on the broadcast channel too, so its own broadcasts come back to it.
  if (source == QSqlDriver::SelfSource && channel == QLatin1String(cluster::kBroadcastChannel)) return;
  const cluster::Payload read = cluster::readPayload(payload.toString().toUtf8());
  QByteArray bytes;
  if (read.envelope) {
    bytes = *read.envelope;
  } else if (read.rowKey) {
    QSqlQuery row(db_->connection());
    // Reads and removes the row in one statement. When the row is already gone, no row is returned
    // and the message is dropped.
    row.prepare(QStringLiteral("DELETE FROM cluster_messages WHERE id = ? RETURNING body"));
    row.addBindValue(*read.rowKey);
    if (!exec(row, "taking a large message") || !row.next()) return;
    bytes = row.value(0).toString().toUtf8();
  } else {
    return;
  }
  const std::optional<cluster::Envelope> envelope = cluster::decodeEnvelope(bytes);
  if (!envelope || envelope->from == nodeId_) return;
  ++counts_.received;
  if (onDelivered && envelope->sentAtUs > 0) {
    // Reports seconds: sent at 5,000,000 µs and received at 5,250,000 gives 0.25. The two times
    // come from different hosts, so a sender whose clock runs ahead would give a negative delay,
    // which is raised to 0. It is measured before onMessage, so the time spent handling the
    // message is not included.
    onDelivered(static_cast<double>(std::max<qint64>(0, cluster::wallClockUs() - envelope->sentAtUs)) / 1e6);
  }
  if (onMessage) onMessage(envelope->from, envelope->message);
}

// Takes the device over unconditionally and returns the node that had it, so that the caller can
// deal with the earlier one. The result is empty when nobody had it, when this node already did,
// or when the claim could not run. The earlier node is named even if its heartbeat has run out,
// because `before` does not look at heartbeats.
QString NodeBus::claim(const QString& deviceId) {
  // One statement: the node that had the device (as it was before this statement) and the claim.
  QSqlQuery* query = claim_.query();
  if (!query) return {};
  query->bindValue(":id", deviceId);
  query->bindValue(":node", nodeId_);
  QString previous;
  if (claim_.exec("cluster: claiming a device") && query->next()) previous = query->value(0).toString();
  query->finish();
  if (!previous.isEmpty() && previous != nodeId_) {
    ++counts_.takeovers;
    return previous;
  }
  return {};
}

void NodeBus::claimAgain(const QStringList& deviceIds) {
  if (deviceIds.isEmpty()) return;
  // A device that registered on another node since this one was taken for dead stays with that node.
  QStringList quoted;
  quoted.reserve(deviceIds.size());
  // Builds a PostgreSQL array literal: the IDs a1 and b2 become {"a1","b2"}. Quotes and
  // backslashes are removed because they have a meaning inside a quoted element. One parameter
  // thus carries the whole list, and unnest makes a row of each ID.
  for (const QString& id : deviceIds) quoted << u'"' + QString(id).remove(u'"').remove(u'\\') + u'"';
  QSqlQuery query(db_->connection());
  query.prepare(QStringLiteral("INSERT INTO cluster_devices (device_id, node, since) "
                               "SELECT unnest(CAST(? AS TEXT[])), ?, %1 ON CONFLICT (device_id) DO NOTHING")
                    .arg(QLatin1String(kNow)));
  query.addBindValue(u'{' + quoted.join(u',') + u'}');
  query.addBindValue(nodeId_);
  exec(query, "claiming the devices again");
}

// The condition on the node matters when the device has meanwhile been claimed elsewhere: the late
// release then deletes nothing, and the new owner keeps its row.
void NodeBus::release(const QString& deviceId) {
  QSqlQuery* query = release_.query();
  if (!query) return;
  query->bindValue(":id", deviceId);
  query->bindValue(":node", nodeId_);
  release_.exec("cluster: releasing a device");
}

// Empty when no node holds the device, when the holder's heartbeat is older than the timeout, or
// when the query fails; the caller cannot tell these apart.
QString NodeBus::ownerOf(const QString& deviceId) {
  QSqlQuery* query = owner_.query();
  if (!query) return {};
  query->bindValue(":id", deviceId);
  query->bindValue(":timeout", times_.timeoutMs);
  const QString node = owner_.exec("cluster: finding a device's node") && query->next() ? query->value(0).toString() : QString();
  query->finish();
  return node;
}

}  // namespace korventa::server
