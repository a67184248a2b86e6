#include "server/KorventaServer.h"

#include "server/ServerLog.h"

#include "server/DescriptorBudget.h"
#include "server/DeviceStore.h"
#include "server/LocalCertificateAuthority.h"
#include "server/OriginPolicy.h"
#include "server/StaticFiles.h"
#include "server/TlsFrontDoor.h"
#include "server/TlsPolicy.h"
#include "server/audit/AuditLog.h"
#include "server/store/Database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>

namespace korventa::server {
namespace {

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.read(1024 * 1024);
}

QString peerKey(const QHostAddress& address, quint16 port) {
  return address.toString() + QLatin1Char('#') + QString::number(port);
}

QSslKey loadKey(const QByteArray& pem) {
  for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
    QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) return key;
  }
  return {};
}

}  // namespace

KorventaServer::KorventaServer(ServerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

KorventaServer::~KorventaServer() {
  // The front door first (no new connections), then the sessions, then the WebSocket server.
  front_.reset();
  signalling_.reset();
  webSockets_.reset();
  audit_.reset();  // writes what is still waiting
  database_.reset();
}

bool KorventaServer::prepareStateDir() {
  const QFileInfo existing(options_.stateDir);
  if (!existing.exists()) {
    // Made here, so it is the server's own: nobody else may look in.
    if (!QDir().mkpath(options_.stateDir) ||
        !QFile::setPermissions(options_.stateDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
      error_ = QStringLiteral("cannot create the state directory %1").arg(options_.stateDir);
      return false;
    }
    return true;
  }
  // A directory that already exists is left as it is; one that others can write is not used, since
  // they could replace the device store or the certificates.
  if (!existing.isDir()) {
    error_ = QStringLiteral("the state directory %1 is not a directory").arg(options_.stateDir);
    return false;
  }
  const bool othersWrite = existing.permission(QFile::WriteGroup) || existing.permission(QFile::WriteOther);
  if (othersWrite || existing.ownerId() != ::geteuid()) {
    error_ = QStringLiteral("the state directory %1 %2; give the server a directory of its own (mode 0700)")
                 .arg(options_.stateDir, othersWrite ? QStringLiteral("can be written by other users")
                                                     : QStringLiteral("belongs to another user"));
    return false;
  }
  return true;
}

void KorventaServer::fitLimitsToTheProcess() {
  const DescriptorLimit descriptors = raiseDescriptorLimit();
  if (descriptors.allowed <= 0) return;
  if (descriptors.raisedFrom > 0) {
    qCInfo(lcServer, "file descriptors: %lld allowed (soft limit raised from %lld)", descriptors.allowed, descriptors.raisedFrom);
  } else {
    qCInfo(lcServer, "file descriptors: %lld allowed", descriptors.allowed);
  }
  FrontDoorLimits& door = options_.frontDoor;
  SignallingLimits& signalling = options_.signalling;
  if (fitLimitsToDescriptors(descriptors.allowed, door, signalling)) {
    qCWarning(lcServer, "limits lowered to fit the file descriptors: %d connections (%d per address), %d in their handshake "
             "(%d per address), %d agents, %d supporters; raise the limit (ulimit -n, LimitNOFILE=) for more",
             door.maxConnections, door.maxPerAddress, door.maxHandshakes, door.maxHandshakesPerAddress,
             signalling.maxAgents, signalling.maxSupporters);
  }
}

quint16 KorventaServer::port() const { return front_ ? front_->port() : 0; }

bool KorventaServer::start() {
  if (!QSslSocket::supportsSsl()) {
    error_ = QStringLiteral("this Qt has no TLS support");
    return false;
  }
  if (!prepareStateDir()) return false;
  fitLimitsToTheProcess();

  QString certPath = options_.certificatePath;
  QString keyPath = options_.keyPath;
  if (certPath.isEmpty()) {
    const LocalCertificates local =
        ensureLocalCertificates(options_.stateDir + "/tls", {options_.listen});
    if (!local.ok) {
      error_ = QStringLiteral("cannot make a local certificate: %1").arg(local.error);
      return false;
    }
    certPath = local.certificatePath;
    keyPath = local.keyPath;
    caPath_ = local.caPath;
    generated_ = local.generated;
  }
  const QList<QSslCertificate> chain = QSslCertificate::fromData(readFile(certPath), QSsl::Pem);
  const QSslKey key = loadKey(readFile(keyPath));
  if (chain.isEmpty()) {
    error_ = QStringLiteral("no PEM certificate in %1").arg(certPath);
    return false;
  }
  if (key.isNull()) {
    error_ = QStringLiteral("no usable PEM private key in %1").arg(keyPath);
    return false;
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(key);
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setCiphers(acceptedCiphers(QSslConfiguration::supportedCiphers()));
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates

  QString databaseError;
  database_ = Database::open(options_.stateDir + "/korventa.sqlite", &databaseError);
  if (!database_) {
    error_ = QStringLiteral("cannot open the database: %1").arg(databaseError);
    return false;
  }
  audit_ = std::make_unique<AuditLog>([location = options_.stateDir + "/korventa.sqlite"](QString* error) {
    return Database::open(location, error);
  });
  if (!audit_->start(&databaseError)) {
    error_ = QStringLiteral("cannot prepare the audit log: %1").arg(databaseError);
    return false;
  }
  store_ = std::make_unique<DeviceStore>(options_.stateDir + "/devices.json");
  if (!store_->loadError().isEmpty()) {
    // Starting on it would lose every device in it with the next registration.
    error_ = QStringLiteral("the device store cannot be read whole: %1; restore it or move it away")
                 .arg(store_->loadError());
    return false;
  }
  files_ = std::make_unique<StaticFiles>(options_.consoleDir);

  SignallingConfig config;
  config.codeInterval = std::chrono::seconds(options_.codeIntervalSeconds);
  config.iceServers = options_.iceServers;
  config.requestLifetime = options_.requestLifetime;
  config.limits = options_.signalling;
  signalling_ = std::make_unique<SignallingServer>(config, *store_);
  signalling_->onAudit = [log = audit_.get()](const AuditEvent& event) { log->record(event); };

  // TLS ends at the front door; this server only performs the WebSocket handshake on sockets that
  // are already encrypted.
  webSockets_ = std::make_unique<QWebSocketServer>(QStringLiteral("korventa-server"),
                                                   QWebSocketServer::NonSecureMode);
  webSockets_->setHandshakeTimeout(options_.frontDoor.handshakeTimeoutMs);
  connect(webSockets_.get(), &QWebSocketServer::newConnection, this, [this] {
    while (webSockets_->hasPendingConnections()) {
      QWebSocket* socket = webSockets_->nextPendingConnection();
      if (QPointer<QSslSocket> raw = upgrading_.take(peerKey(socket->peerAddress(), socket->peerPort()))) {
        raw->setParent(socket);  // deleted with the WebSocket, after it has closed
      }
      const QString path = socket->requestUrl().path();
      if (path == QLatin1String(kAgentPath)) signalling_->addAgent(socket);
      else if (path == QLatin1String(kSupporterPath)) signalling_->addSupporter(socket);
      else {
        socket->abort();
        socket->deleteLater();
      }
    }
  });

  front_ = std::make_unique<TlsFrontDoor>(tls, options_.frontDoor);
  front_->webSocketRefusal = [origins = OriginPolicy(options_.allowedOrigins)](const HttpRequestHead& head) {
    if (head.path() == kAgentPath) return origins.allowsAgent(head) ? 0 : 403;
    if (head.path() == kSupporterPath) return origins.allowsSupporter(head) ? 0 : 403;
    return 404;
  };
  front_->onWebSocketUpgrade = [this](QSslSocket* socket) {
    for (auto it = upgrading_.begin(); it != upgrading_.end();) it = it->isNull() ? upgrading_.erase(it) : std::next(it);
    upgrading_.insert(peerKey(socket->peerAddress(), socket->peerPort()), socket);
    // A socket whose handshake never completes has no owner: it goes when it disconnects.
    connect(socket, &QAbstractSocket::disconnected, socket, [socket] {
      if (!socket->parent()) socket->deleteLater();
    });
    webSockets_->handleConnection(socket);
  };
  front_->onHttpRequest = [this](const HttpRequestHead& head) { return answerHttp(head); };
  if (!front_->listen(QHostAddress(options_.listen), options_.port)) {
    error_ = QStringLiteral("cannot listen on %1:%2: %3")
                 .arg(options_.listen)
                 .arg(options_.port)
                 .arg(front_->errorString());
    return false;
  }
  if (!store_->lastSaveSucceeded()) {
    error_ = QStringLiteral("cannot write the device store in %1").arg(options_.stateDir);
    return false;
  }
  return true;
}

HttpResponse KorventaServer::answerHttp(const HttpRequestHead& head) {
  if (head.path() == kAgentPath || head.path() == kSupporterPath) return StaticFiles::error(426);
  const bool health = head.path() == kHealthPath;
  if (health || head.path() == kReadyPath) {
    if (head.method != "GET" && head.method != "HEAD") return StaticFiles::error(405);
    const bool ok = health || ready();
    return {ok ? 200 : 503, "text/plain; charset=utf-8", ok ? "ok\n" : "not ready\n"};
  }
  return files_->respond(head.method, head.path());
}

bool KorventaServer::ready() {
  return front_ && front_->isListening() && store_ && store_->checkWritable();
}

}  // namespace korventa::server
