/*
 * Connects the signalling core, the TLS front door and the cluster bus to one registry. Numbers
 * these objects already hold are registered as functions that run at render time, while events
 * come in through their callbacks and are added to counters and histograms at once. The
 * constructor makes the series for signalling events, so they are written as 0 before anything has
 * happened; the other series appear once watch() is called for their source. The readers hold
 * plain pointers, so each watched object must still exist whenever render() runs.
 */
#include "server/metrics/ServerMetrics.h"

#include "server/SignallingServer.h"
#include "server/TlsFrontDoor.h"
#include "server/cluster/NodeBus.h"

namespace korventa::server {
namespace {

// The four refusal counters share this name and differ only in their reason label. The registry
// finds a family by its exact name, so another spelling would put a reason into a family of its
// own.
const QString kRefusals = QStringLiteral("korventa_refusals_total");
const QString kRefusalsHelp = QStringLiteral("Connections and requests turned away, by reason.");

// A duration based on double keeps the fraction: 1,500,000 ns becomes 0.0015, where whole seconds
// would give 0.
double seconds(std::chrono::nanoseconds took) { return std::chrono::duration<double>(took).count(); }

}  // namespace

// The members are references into `registry_`, which must therefore stay declared before them in
// the class, as members are initialised in the order of their declaration. Holding the references
// saves count() a search by name and labels on each event.
ServerMetrics::ServerMetrics(const QString& node)
    : registry_(node),
      registrations_(registry_.counter("korventa_registrations_total", "Agents registered (new and known IDs).")),
      requests_(registry_.counter("korventa_requests_total", "Supporter requests passed on to an agent.")),
      sessionsStarted_(registry_.counter("korventa_sessions_started_total", "Requests the agent accepted.")),
      sessionsEnded_(registry_.counter("korventa_sessions_ended_total",
                                       "Requests and sessions ended, however they ended.")),
      refusedFull_(registry_.counter(kRefusals, kRefusalsHelp, {{"reason", "full"}})),
      deniedInvalid_(registry_.counter(kRefusals, kRefusalsHelp, {{"reason", "invalid"}})),
      deniedLocked_(registry_.counter(kRefusals, kRefusalsHelp, {{"reason", "locked"}})),
      deniedBusy_(registry_.counter(kRefusals, kRefusalsHelp, {{"reason", "busy"}})),
      lockouts_(registry_.counter("korventa_lockouts_total",
                                  "Lockouts started (of a client address or a device ID, fast or slow guessing).")),
      relayed_(registry_.counter("korventa_signals_relayed_total", "Signal messages passed between the two ends.")),
      registrationSeconds_(registry_.histogram("korventa_registration_duration_seconds",
                                               "From an agent's register message to its answer.")),
      relaySeconds_(registry_.histogram("korventa_relay_duration_seconds",
                                        "From a signal message's arrival to its sending on.")),
      storeSeconds_(registry_.histogram("korventa_store_duration_seconds",
                                        "One call of the device store (look-up or save) during a registration.")) {}

// The gauges capture a pointer to the core and ask it anew at each rendering, so they cannot drift
// from its real state. Watching a second core would take these gauges over from the first, because
// gauge() replaces the reader of a known name.
void ServerMetrics::watch(SignallingServer& signalling) {
  const SignallingServer* s = &signalling;
  registry_.gauge("korventa_agents_connected", "Agent WebSockets open (registered or not yet).",
                  [s] { return s->connectedAgents(); });
  registry_.gauge("korventa_agents_registered", "Agents online with a device ID.", [s] { return s->onlineAgents(); });
  registry_.gauge("korventa_supporters_connected", "Supporter WebSockets open.",
                  [s] { return s->connectedSupporters(); });
  registry_.gauge("korventa_sessions_active", "Requests waiting for an answer and sessions running.",
                  [s] { return s->sessionCount(); });
  // Takes the place of a handler set before. The duration is passed on with every event, though
  // count() uses it only for registrations, relayed messages and store calls.
  signalling.onEvent = [this](SignallingEvent event, std::chrono::nanoseconds took) { count(event, took); };
}

// Open connections and handshakes are read from the door as gauges; what happens in between two
// renderings would be missed that way, so the door's events are counted as they come.
void ServerMetrics::watch(TlsFrontDoor& door) {
  const TlsFrontDoor* d = &door;
  registry_.gauge("korventa_connections_open", "Encrypted connections open at the TLS port.",
                  [d] { return d->openConnections(); });
  registry_.gauge("korventa_handshakes_open", "Connections still in their TLS handshake.",
                  [d] { return d->unfinishedHandshakes(); });
  // What the door sheds under overload or attack; the counters live in the registry, one per reason.
  const QString shed = QStringLiteral("korventa_connections_shed_total");
  const QString shedHelp = QStringLiteral("Opening connections the TLS port closed, by reason.");
  // The reasons are labels of one name, so a query can sum them or show them apart.
  Counter* pushedOut = &registry_.counter(shed, shedHelp, {{"reason", "pushed-out"}});
  Counter* stalled = &registry_.counter(shed, shedHelp, {{"reason", "stalled"}});
  Counter* timedOut = &registry_.counter(shed, shedHelp, {{"reason", "timed-out"}});
  Counter* overLimit = &registry_.counter(shed, shedHelp, {{"reason", "connection-limit"}});
  // A wait has a name of its own, as it would otherwise be added to the total of closed
  // connections.
  Counter* waited = &registry_.counter("korventa_accept_waits_total",
                                       "Times accepting waited because the handshakes at once were all taken.");
  // The handler copies the pointers, because the local variables end with this call while the
  // counters live on in the registry. Each event then costs one addition and no search.
  door.onEvent = [=](DoorEvent event) {
    // There is no default case: an event added to DoorEvent later is not counted until it gets a
    // case here.
    switch (event) {
      case DoorEvent::acceptWaited: waited->add(); break;
      case DoorEvent::pushedOut: pushedOut->add(); break;
      case DoorEvent::stalled: stalled->add(); break;
      case DoorEvent::timedOut: timedOut->add(); break;
      case DoorEvent::overConnectionLimit: overLimit->add(); break;
    }
  };
}

// The bus keeps its own totals, so they are read at rendering and not counted a second time here.
// They must not go down while the process runs: Prometheus takes a drop in a counter for a
// restart.
void ServerMetrics::watch(NodeBus& bus) {
  const NodeBus* b = &bus;
  registry_.counterReadFrom("korventa_cluster_messages_sent_total", "Messages this node sent to other nodes.",
                            [b] { return static_cast<double>(b->counts().sent); });
  registry_.counterReadFrom("korventa_cluster_messages_received_total", "Messages this node received from other nodes.",
                            [b] { return static_cast<double>(b->counts().received); });
  registry_.counterReadFrom("korventa_cluster_takeovers_total",
                            "Devices that registered on this node while another node had them.",
                            [b] { return static_cast<double>(b->counts().takeovers); });
  registry_.counterReadFrom("korventa_cluster_nodes_declared_dead_total", "Other nodes this node found dead.",
                            [b] { return static_cast<double>(b->counts().nodesDeclaredDead); });
  // A gauge and not a counter, since nodes can leave as well as join.
  registry_.gauge("korventa_cluster_nodes_alive", "Nodes with a fresh heartbeat at the last round, this one included.",
                  [b] { return b->counts().nodesAlive; });
  // Uses the default latency bounds. The time spans the clocks of two nodes, so clocks that
  // disagree shift it; a negative value would land in the first bucket and lower the sum.
  Histogram& latency = registry_.histogram("korventa_cluster_bus_latency_seconds",
                                           "From a message's sending on another node (its clock) to its arrival here.");
  // The parameter hides the function seconds() and is already in seconds, so it is not converted.
  // The capture refers to the histogram in the registry, which outlasts this call.
  bus.onDelivered = [&latency](double seconds) { latency.observe(seconds); };
}

void ServerMetrics::count(SignallingEvent event, std::chrono::nanoseconds took) {
  // A new SignallingEvent needs a case here, or it passes without being counted.
  switch (event) {
    case SignallingEvent::registered:
      // Registrations and relayed messages go into a counter and a histogram both, so the two
      // counts rise together.
      registrations_.add();
      registrationSeconds_.observe(seconds(took));
      break;
    case SignallingEvent::requested: requests_.add(); break;
    case SignallingEvent::sessionStarted: sessionsStarted_.add(); break;
    case SignallingEvent::sessionEnded: sessionsEnded_.add(); break;
    case SignallingEvent::refusedFull: refusedFull_.add(); break;
    case SignallingEvent::deniedInvalid: deniedInvalid_.add(); break;
    case SignallingEvent::deniedLocked: deniedLocked_.add(); break;
    case SignallingEvent::deniedBusy: deniedBusy_.add(); break;
    case SignallingEvent::lockedOut: lockouts_.add(); break;
    case SignallingEvent::relayed:
      relayed_.add();
      relaySeconds_.observe(seconds(took));
      break;
    // Store calls have no counter of their own; the histogram's count already tells how many there
    // were.
    case SignallingEvent::storeCall: storeSeconds_.observe(seconds(took)); break;
  }
}

}  // namespace korventa::server
