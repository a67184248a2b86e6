#pragma once
// The one TLS port of the server. Every connection is encrypted first, on a socket the door owns from
// the moment it is accepted, with a bounded number of unfinished handshakes per address and in total;
// then the head of its first HTTP request decides: a WebSocket upgrade for a known path is handed over (the request bytes stay
// unread in the socket for the WebSocket handshake), anything else is answered as a plain HTTPS
// request and the connection is closed. Only so many handshakes are worked on at once; the connections
// beyond wait in the kernel's listen backlog, so an overload makes them wait rather than fail.

#include "server/BoundedListener.h"
#include "server/OpeningQueue.h"
#include "server/ProxyHeader.h"
#include "server/HttpRequestHead.h"
#include "server/StaticFiles.h"

#include <QHash>
#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>

#include <functional>
#include <memory>

class QSslSocket;
class QTimer;

namespace korventa::server {

struct FrontDoorLimits {
  int maxConnections = 1024;   // open connections in total, including handed-over WebSockets
  int maxPerAddress = 64;      // open connections from one client address
  int maxHandshakes = 256;     // unfinished TLS handshakes in total …
  int maxHandshakesPerAddress = 16;  // … and from one address; more push out the oldest
  int handshakeTimeoutMs = 10000;    // time to finish the TLS handshake
  // TLS handshakes worked on at once: while this many are unfinished, new connections wait in the
  // listen backlog instead of being taken (the handshake is the dearest part of a session) …
  int handshakesAtOnce = 64;
  // … and while they wait, an unfinished handshake this old gives its place up to the next one.
  int stalledHandshakeMs = 2000;
  int maxWaitingHeads = 256;   // encrypted connections whose request head is not complete, in total …
  int maxWaitingHeadsPerAddress = 16;  // … and from one address; more push out the oldest
  int headTimeoutMs = 10000;   // time to deliver the request head after the TLS handshake
  int maxHeadBytes = 8192;     // size of the request head
  int maxBodyBytes = 16384;    // size of a request body (the console's login form)
  int listenBacklog = 1024;    // connections the kernel queues before they are accepted
  bool sharePort = false;      // SO_REUSEPORT: other nodes of the cluster on this machine listen on the same port
  // Load balancers (address, prefix length) whose connections start with a PROXY protocol header (v1 or
  // v2) naming the client: such a connection counts as the client's, everywhere. A connection from one of
  // them without a valid header is closed; a header from any other address is not taken.
  QList<QPair<QHostAddress, int>> proxyFrom;
};

// What the door turned away or held back, for the metrics.
enum class DoorEvent {
  acceptWaited,         // accepting waited for room (the handshakes at once were all taken)
  pushedOut,            // an opening connection pushed out by a newer one (its address's or the total limit)
  stalled,              // an unfinished handshake dropped to make room while accepting waited
  timedOut,             // the handshake or the first request took too long
  overConnectionLimit,  // encrypted, but the open connections (in total or from its address) were full
};

class TlsFrontDoor : public QObject {
  Q_OBJECT
 public:
  TlsFrontDoor(const QSslConfiguration& tls, FrontDoorLimits limits = {}, QObject* parent = nullptr);
  ~TlsFrontDoor() override;

  bool listen(const QHostAddress& address, quint16 port);
  QString errorString() const;
  quint16 port() const;
  bool isListening() const;
  void close();

  int openConnections() const { return total_; }
  int unfinishedHandshakes() const { return handshakes_.size(); }
  int waitingHeads() const { return heads_.size(); }
  int waitingProxyHeaders() const { return proxyHeaders_; }

  // Whether a WebSocket upgrade is taken: 0, or the HTTP status it is refused with.
  std::function<int(const HttpRequestHead& head)> webSocketRefusal;
  // Takes over a socket whose unread bytes start with a WebSocket upgrade request.
  std::function<void(QSslSocket* socket)> onWebSocketUpgrade;
  // Answers one plain request.
  std::function<HttpResponse(const HttpRequestHead& head)> onHttpRequest;
  std::function<void(DoorEvent event)> onEvent;

 private:
  void accepted(qintptr descriptor);
  bool fromProxy(qintptr descriptor) const;
  void readProxyHeader(qintptr descriptor);
  void startHandshake(qintptr descriptor, const ProxyHeader* proxied = nullptr);
  void endHandshake(QSslSocket* socket);
  void dropAll(const QList<quintptr>& sockets, DoorEvent why);
  int handshakeRoom();
  void freedRoom();
  void sweep();
  void scheduleSweep();
  void report(DoorEvent event, int times = 1);
  void takeEncrypted(QSslSocket* socket);
  void inspect(QSslSocket* socket);
  void answer(QSslSocket* socket, const HttpResponse& response, bool headOnly);
  // Puts the body that follows the head into `head`: 0 when it is there (or there is none), -1 while
  // more is to come, else the HTTP status the request is refused with.
  int readBody(HttpRequestHead& head, const QByteArray& afterHead) const;
  void release(const QString& address);
  void pauseAccepting(int error);  // errno of the failed accept
  void endRunOfFailedAccepts();

  BoundedListener listener_;
  QSslConfiguration tls_;
  FrontDoorLimits limits_;
  OpeningQueue handshakes_;
  OpeningQueue heads_;
  QHash<QString, int> perAddress_;
  int total_ = 0;
  int proxyHeaders_ = 0;  // connections of load balancers whose PROXY header is still coming
  // One timer for every deadline of the opening connections: the queues are in the order the
  // connections began, and all of one queue share a timeout, so the oldest is always due first.
  QElapsedTimer clock_;
  std::unique_ptr<QTimer> sweeper_;
  qint64 sweepAt_ = -1;  // when the sweeper is due, on clock_; -1 while it is not running
  bool waitingForRoom_ = false;
  // Failed accepts come in runs (every descriptor in use, freed one at a time): one run is logged once,
  // when it starts and when no accept has failed for a while.
  int failedAccepts_ = 0;           // in the current run; 0 outside one
  QElapsedTimer sinceFailedAccept_;
  std::unique_ptr<QTimer> runOver_;
};

}  // namespace korventa::server
