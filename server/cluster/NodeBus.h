#pragma once
// This process as one node of a cluster of servers sharing one PostgreSQL: a node ID of its own, a
// channel of its own (LISTEN/NOTIFY on a connection of its own), and the presence tables: which node
// each online device is connected to, and each node's heartbeat. Messages to another node go as a
// NOTIFY on that node's channel, large ones through a row of cluster_messages (BusFrame).
//
// A node that stops heartbeating is dead (NodeLiveness): the first live node to see it removes its
// rows, and every node that dealt with it is told (onNodeDead) so its requests and sessions end. A node
// that finds its own row gone (it was taken for dead) writes it again and claims its devices anew.

#include "server/cluster/NodeLiveness.h"
#include "server/cluster/PreparedStatement.h"
#include "server/store/Database.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QSqlDriver>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace korventa::server {

class NodeBus : public QObject {
  Q_OBJECT
 public:
  // Takes a PostgreSQL connection of its own, brings the cluster tables up to date, joins as a new node
  // and listens. Empty with `error` when that fails (also on SQLite).
  static std::unique_ptr<NodeBus> join(std::unique_ptr<Database> db, cluster::LivenessTimes times, QString* error);
  // Leaves: this node's devices and its row go, so the others need not wait for the timeout.
  ~NodeBus() override;

  const QString& nodeId() const { return nodeId_; }

  void send(const QString& node, const QJsonObject& message);
  void broadcast(const QJsonObject& message);  // to every other node; at most 8,000 bytes

  // Presence. `claim` makes this node the device's; it returns the node that had it before (empty when
  // none or this one). `ownerOf` is the live node that has the device (empty when none).
  QString claim(const QString& deviceId);
  void release(const QString& deviceId);
  QString ownerOf(const QString& deviceId);

  // A message from another node: its ID and the message.
  std::function<void(const QString& from, const QJsonObject& message)> onMessage;
  // A node among linkedNodes() that died.
  std::function<void(const QString& node)> onNodeDead;
  std::function<QSet<QString>()> linkedNodes;
  // The devices online here, claimed again when this node was taken for dead.
  std::function<QStringList()> localDevices;

  // One heartbeat round at once (the timer runs it every heartbeat interval).
  void beat();

  // What this node did on the bus, for the metrics.
  struct Counts {
    quint64 sent = 0;               // messages sent to other nodes (one per message, also a broadcast)
    quint64 received = 0;           // messages from other nodes
    quint64 takeovers = 0;          // devices that registered here while another node had them
    quint64 nodesDeclaredDead = 0;  // other nodes this one found dead
    int nodesAlive = 0;             // nodes with a fresh heartbeat at the last round, this one included
  };
  const Counts& counts() const { return counts_; }
  // Seconds from a message's sending (the sender's clock) to its arrival here, for each message.
  std::function<void(double seconds)> onDelivered;
  // Re-claims `deviceIds` in one statement; those another node has now stay with it.
  void claimAgain(const QStringList& deviceIds);

 private:
  NodeBus(std::unique_ptr<Database> db, cluster::LivenessTimes times, QString nodeId);
  bool listen(QString* error);
  bool writeHeartbeat(bool* rowWasThere);
  void notify(const QString& channel, const QByteArray& envelope);
  void onNotification(const QString& channel, QSqlDriver::NotificationSource source, const QVariant& payload);
  void sweep(qint64 nowMs);

  std::unique_ptr<Database> db_;
  cluster::LivenessTimes times_;
  QString nodeId_;
  QTimer heartbeat_;
  // The statements of every message and registration, prepared once.
  PreparedStatement notify_;
  PreparedStatement claim_;
  PreparedStatement release_;
  PreparedStatement owner_;
  QSet<QString> declaredDead_;  // dead nodes still dealt with here, each told once
  Counts counts_;
};

}  // namespace korventa::server
