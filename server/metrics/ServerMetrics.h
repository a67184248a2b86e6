#pragma once
// The metrics of one server process: what its signalling core and its front door report and hold,
// by the names an operator's dashboards use (docs/server.md lists them).

#include "server/SignallingEvent.h"
#include "server/metrics/MetricsRegistry.h"

#include <QString>

namespace korventa::server {

class SignallingServer;
class TlsFrontDoor;
class NodeBus;

class ServerMetrics {
 public:
  explicit ServerMetrics(const QString& node);

  // Gauges read from the core, and its events counted; the core must outlive this or be unwatched
  // by destroying this first.
  void watch(SignallingServer& signalling);
  void watch(TlsFrontDoor& door);
  // This node's part in a cluster; the bus must outlive this.
  void watch(NodeBus& bus);

  // Counts one event of the core.
  void count(SignallingEvent event, std::chrono::nanoseconds took);

  QByteArray render() const { return registry_.render(); }

 private:
  MetricsRegistry registry_;
  Counter& registrations_;
  Counter& requests_;
  Counter& sessionsStarted_;
  Counter& sessionsEnded_;
  Counter& refusedFull_;
  Counter& deniedInvalid_;
  Counter& deniedLocked_;
  Counter& deniedBusy_;
  Counter& lockouts_;
  Counter& relayed_;
  Histogram& registrationSeconds_;
  Histogram& relaySeconds_;
  Histogram& storeSeconds_;
};

}  // namespace korventa::server
