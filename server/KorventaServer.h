#pragma once
// The whole server: TLS front door on one port, the signalling core behind the two WebSocket paths,
// the console's files for every other GET, the device store and, when no certificate is given, the
// locally generated one.

#include "server/OriginPolicy.h"
#include "server/ServerOptions.h"
#include "server/SignallingServer.h"
#include "server/StaticFiles.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSslSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace korventa::server {

class AccountStore;
class AuditLog;
class Database;
class LoginLimiter;
class LoginSessions;
class SecretSealer;
class SupporterLogin;
class MetricsEndpoint;
class NodeBus;
class SharedGuesses;
class ServerMetrics;
class SqlDeviceStore;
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

  // Stops listening, ends every session on both sides and closes every connection (SignallingServer::
  // shutDown), then makes sure the device store is saved; `done` gets whether it is.
  void shutDown(std::function<void(bool storeSaved)> done);

  quint16 port() const;
  quint16 metricsPort() const;  // 0 without metrics
  // The CA file a client must trust: the generated one, or empty when --cert/--key were given.
  QString caCertificatePath() const { return caPath_; }
  bool generatedCertificate() const { return generated_; }

  SignallingServer* signalling() const { return signalling_.get(); }
  // The SQL database in the state directory; open once start() succeeded.
  Database* database() const { return database_.get(); }
  // The audit trail's writer; running once start() succeeded.
  AuditLog* auditLog() const { return audit_.get(); }
  TlsFrontDoor* frontDoor() const { return front_.get(); }
  // The supporters' accounts and logins; set once start() succeeded.
  SupporterLogin* supporterLogin() const { return login_.get(); }

 private:
  bool prepareStateDir();
  void fitLimitsToTheProcess();
  std::optional<QSslConfiguration> loadTls();
  bool openStore();
  void startSignalling();
  void takeWebSockets();
  bool openFrontDoor(const QSslConfiguration& tls);
  bool openMetrics();
  bool joinCluster();
  bool flushStore();
  HttpResponse answerHttp(const HttpRequestHead& head);
  bool ready();
  bool openAccounts();
  void addSupporter(QWebSocket* socket);
  void closeEndedLogins();

  ServerOptions options_;
  OriginPolicy origins_;  // which pages may use the supporter's and the agent's doors
  QString error_;
  QString caPath_;
  bool generated_ = false;
  std::unique_ptr<Database> database_;
  std::unique_ptr<ServerMetrics> metrics_;
  std::unique_ptr<MetricsEndpoint> metricsEndpoint_;
  std::unique_ptr<SqlDeviceStore> store_;
  std::unique_ptr<AccountStore> accounts_;
  std::unique_ptr<SecretSealer> sealer_;
  std::unique_ptr<LoginSessions> sessions_;
  std::unique_ptr<LoginLimiter> limiter_;
  std::unique_ptr<SupporterLogin> login_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<StaticFiles> files_;
  std::unique_ptr<NodeBus> bus_;  // with --cluster; outlives the signalling that sends through it
  std::unique_ptr<SharedGuesses> guesses_;  // with --cluster: wrong codes counted in the database
  std::unique_ptr<SignallingServer> signalling_;
  std::unique_ptr<QWebSocketServer> webSockets_;
  std::unique_ptr<TlsFrontDoor> front_;
  // Encrypted sockets handed to the WebSocket handshake, by peer address and port, until the WebSocket
  // made from each takes ownership of it (QWebSocket does not own a socket it was upgraded from).
  QHash<QString, QPointer<QSslSocket>> upgrading_;
  // Supporter WebSockets of logged-in supporters with their Cookie field: closed when the login ends.
  QList<QPair<QPointer<QWebSocket>, QByteArray>> loggedIn_;
  std::unique_ptr<QTimer> loginSweep_;
};

}  // namespace korventa::server
