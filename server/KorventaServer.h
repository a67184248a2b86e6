#pragma once
// The whole server: TLS front door on one port, the signalling core behind the two WebSocket paths,
// the console's files for every other GET, the device store and, when no certificate is given, the
// locally generated one.

#include "server/ServerOptions.h"
#include "server/SignallingServer.h"
#include "server/StaticFiles.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QSslSocket;
class QWebSocketServer;

namespace korventa::server {

class AuditLog;
class Database;
class DeviceStore;
class TlsFrontDoor;
struct HttpRequestHead;

inline constexpr char kAgentPath[] = "/korventa-support/ws";
inline constexpr char kSupporterPath[] = "/korventa-support/supporter";
inline constexpr char kHealthPath[] = "/healthz";  // 200 while the process runs
inline constexpr char kReadyPath[] = "/readyz";    // 200 while it listens and can write its device store

class KorventaServer : public QObject {
  Q_OBJECT
 public:
  explicit KorventaServer(ServerOptions options, QObject* parent = nullptr);
  ~KorventaServer() override;

  // Prepares certificates and the store and starts listening. False with errorString() on failure.
  bool start();
  QString errorString() const { return error_; }

  quint16 port() const;
  // The CA file a client must trust: the generated one, or empty when --cert/--key were given.
  QString caCertificatePath() const { return caPath_; }
  bool generatedCertificate() const { return generated_; }

  SignallingServer* signalling() const { return signalling_.get(); }
  // The SQL database in the state directory; open once start() succeeded.
  Database* database() const { return database_.get(); }
  // The audit trail's writer; running once start() succeeded.
  AuditLog* auditLog() const { return audit_.get(); }
  TlsFrontDoor* frontDoor() const { return front_.get(); }

 private:
  bool prepareStateDir();
  void fitLimitsToTheProcess();
  HttpResponse answerHttp(const HttpRequestHead& head);
  bool ready();

  ServerOptions options_;
  QString error_;
  QString caPath_;
  bool generated_ = false;
  std::unique_ptr<Database> database_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<DeviceStore> store_;
  std::unique_ptr<StaticFiles> files_;
  std::unique_ptr<SignallingServer> signalling_;
  std::unique_ptr<QWebSocketServer> webSockets_;
  std::unique_ptr<TlsFrontDoor> front_;
  // Encrypted sockets handed to the WebSocket handshake, by peer address and port, until the WebSocket
  // made from each takes ownership of it (QWebSocket does not own a socket it was upgraded from).
  QHash<QString, QPointer<QSslSocket>> upgrading_;
};

}  // namespace korventa::server
