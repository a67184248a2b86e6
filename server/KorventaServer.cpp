/*
 * Assembles the whole server from its options and runs it as one object. start() builds the parts
 * in order of need, from the state directory and TLS identity through the stores and signalling to
 * the front door, and a step that fails leaves its reason in error_. A client's connection reaches
 * front_, which asks webSocketRefusal and answerHttp what to do with it; an accepted upgrade waits
 * in upgrading_ until takeWebSockets hands the finished WebSocket to signalling_. In accounts mode
 * supporters also enter loggedIn_, where a timer checks that their login still holds.
 */
#include "server/KorventaServer.h"

#include "server/ServerLog.h"

#include "server/DescriptorBudget.h"
#include "server/LocalCertificateAuthority.h"
#include "server/OriginPolicy.h"
#include "server/StaticFiles.h"
#include "server/TlsFrontDoor.h"
#include "server/TlsPolicy.h"
#include "server/accounts/AccountStore.h"
#include "server/accounts/LoginLimiter.h"
#include "server/accounts/LoginSessions.h"
#include "server/accounts/SecretSealer.h"
#include "server/accounts/SharedLoginSessions.h"
#include "server/accounts/SupporterLogin.h"
#include "server/metrics/MetricsEndpoint.h"
#include "server/metrics/ServerMetrics.h"
#include "server/devices/SqlDeviceStore.h"
#include "server/audit/AuditLog.h"
#include "server/cluster/NodeBus.h"
#include "server/cluster/SharedGuesses.h"
#include "server/store/Database.h"
#include "server/store/ServerDatabase.h"

#include <QDateTime>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

namespace korventa::server {
namespace {

// Reads at most 1 MiB. A file that cannot be opened gives an empty array, which loadTls then
// reports as a missing certificate or key.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.read(1024 * 1024);
}

// How often the supporter WebSockets are checked for logins that have ended.
constexpr int kLoginSweepMs = 1000;

QString peerKey(const QHostAddress& address, quint16 port) {
  return address.toString() + QLatin1Char('#') + QString::number(port);
}

// The private key as the TLS library's own object: Qt uses it as it is for every connection instead of
// decoding the key again for each one.
QSslKey loadKey(const QByteArray& pem) {
  // The BIO reads straight from the bytes of pem without copying them, so it must be freed before
  // pem goes.
  BIO* in = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
  if (!in) return {};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  if (!key) return {};
  return QSslKey(reinterpret_cast<Qt::HANDLE>(key), QSsl::PrivateKey);  // the QSslKey owns it now
}

}  // namespace

KorventaServer::KorventaServer(ServerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), origins_(options_.allowedOrigins) {}

// Users go before what they use: the metrics watch the front door, signalling and the bus,
// signalling_ works on *store_ and writes to audit_, login_ works on *accounts_, and both stores
// work on *database_.
KorventaServer::~KorventaServer() {
  // The front door first (no new connections), then the sessions, then the WebSocket server.
  metricsEndpoint_.reset();
  front_.reset();
  signalling_.reset();
  bus_.reset();  // leaves the cluster
  webSockets_.reset();
  loginSweep_.reset();
  login_.reset();
  accounts_.reset();
  store_.reset();  // writes what is queued
  audit_.reset();  // writes what is still waiting
  database_.reset();
}

// Runs before the other steps that use this directory, since the local certificates, the device
// import file and the account key all have their paths in it.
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
  // Mode 0755 passes and 0775 does not: reading by others is accepted, writing is not. The owner
  // is compared with the effective user, the one the server creates its files as.
  const bool othersWrite = existing.permission(QFile::WriteGroup) || existing.permission(QFile::WriteOther);
  if (othersWrite || existing.ownerId() != ::geteuid()) {
    error_ = QStringLiteral("the state directory %1 %2; give the server a directory of its own (mode 0700)")
                 .arg(options_.stateDir, othersWrite ? QStringLiteral("can be written by other users")
                                                     : QStringLiteral("belongs to another user"));
    return false;
  }
  return true;
}

// Must come before startSignalling and openFrontDoor, which read the limits from options_; door
// and signalling are references into it, so whatever is lowered here is what those parts get.
// Without a positive number of allowed descriptors the configured limits stay.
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
quint16 KorventaServer::metricsPort() const { return metricsEndpoint_ ? metricsEndpoint_->port() : 0; }

// The order carries the dependencies: startSignalling dereferences store_, joinCluster needs
// signalling_, and the front door opens only once its callbacks have login_, files_ and
// signalling_ to work with. The first step that fails ends the start with false; parts built so
// far stay until the destructor.
bool KorventaServer::start() {
  if (!QSslSocket::supportsSsl()) {
    error_ = QStringLiteral("this Qt has no TLS support");
    return false;
  }
  if (!prepareStateDir()) return false;
  fitLimitsToTheProcess();
  const std::optional<QSslConfiguration> tls = loadTls();
  if (!tls || !openStore()) return false;
  files_ = std::make_unique<StaticFiles>(options_.consoleDir);
  startSignalling();
  if (!joinCluster()) return false;
  return openFrontDoor(*tls) && openMetrics();
}

// Uses the operator's files when a certificate path is set, otherwise a local certificate for the
// listen address. In the local case a configured keyPath is ignored, and only then are caPath_ and
// generated_ set.
std::optional<QSslConfiguration> KorventaServer::loadTls() {
  QString certPath = options_.certificatePath;
  QString keyPath = options_.keyPath;
  if (certPath.isEmpty()) {
    const LocalCertificates local = ensureLocalCertificates(options_.stateDir + "/tls", {options_.listen});
    if (!local.ok) {
      error_ = QStringLiteral("cannot make a local certificate: %1").arg(local.error);
      return std::nullopt;
    }
    certPath = local.certificatePath;
    keyPath = local.keyPath;
    caPath_ = local.caPath;
    generated_ = local.generated;
  }
  QList<QSslCertificate> chain = QSslCertificate::fromData(readFile(certPath), QSsl::Pem);
  // Clients of the local authority hold its certificate already: the handshake carries only the server's
  // own, which is one certificate less to copy for every connection. An operator's chain goes as given.
  if (options_.certificatePath.isEmpty() && chain.size() > 1) chain = chain.mid(0, 1);
  const QSslKey key = loadKey(readFile(keyPath));
  if (chain.isEmpty()) {
    error_ = QStringLiteral("no PEM certificate in %1").arg(certPath);
    return std::nullopt;
  }
  if (key.isNull()) {
    error_ = QStringLiteral("no usable PEM private key in %1").arg(keyPath);
    return std::nullopt;
  }
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(key);
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setCiphers(acceptedCiphers(QSslConfiguration::supportedCiphers()));
  tls.setEllipticCurves(keyExchangeGroups());
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates …
  tls.setCaCertificates({});  // … so no authority is loaded for every connection
  return tls;
}

// The accounts and the device store share database_, so it must open first; the audit log opens
// one of its own.
bool KorventaServer::openStore() {
  QString databaseError;
  database_ = openServerDatabase(options_.stateDir, options_.database, options_.databasePasswordFile, &databaseError);
  if (!database_) {
    error_ = databaseError;
    return false;
  }
  audit_ = std::make_unique<AuditLog>([stateDir = options_.stateDir, location = options_.database,
                                        passwordFile = options_.databasePasswordFile](QString* error) {
    return openServerDatabase(stateDir, location, passwordFile, error);
  });
  if (!audit_->start(&databaseError)) {
    error_ = QStringLiteral("cannot prepare the audit log: %1").arg(databaseError);
    return false;
  }
  if (!openAccounts()) return false;
  SqlDeviceStore::Settings storeSettings;
  storeSettings.importFile = options_.stateDir + "/devices.json";  // what servers before the database kept
  storeSettings.expiryDays = options_.deviceExpiryDays;
  store_ = SqlDeviceStore::open(*database_, std::move(storeSettings), &databaseError);
  if (!store_) {
    // A file that cannot be imported whole is left as it is, and so is the database.
    error_ = databaseError;
    return false;
  }
  return true;
}

// Needs openStore to have succeeded: the signalling server works on *store_, and its audit
// callback holds a plain pointer to the log, which must therefore outlive it.
void KorventaServer::startSignalling() {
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
  connect(webSockets_.get(), &QWebSocketServer::newConnection, this, &KorventaServer::takeWebSockets);
}

void KorventaServer::takeWebSockets() {
  while (webSockets_->hasPendingConnections()) {
    QWebSocket* socket = webSockets_->nextPendingConnection();
    // Taking the entry out frees the address and port for a later connection. Giving the TLS
    // socket a parent also tells the disconnected handler from openFrontDoor to leave its deletion
    // to the WebSocket.
    if (QPointer<QSslSocket> raw = upgrading_.take(peerKey(socket->peerAddress(), socket->peerPort()))) {
      raw->setParent(socket);  // deleted with the WebSocket, after it has closed
    }
    const QString path = socket->requestUrl().path();
    if (path == QLatin1String(kAgentPath)) signalling_->addAgent(socket);
    else if (path == QLatin1String(kSupporterPath)) addSupporter(socket);
    else {
      socket->abort();
      socket->deleteLater();
    }
  }
}

// The callbacks are set before listen(), so the first connection finds them in place.
bool KorventaServer::openFrontDoor(const QSslConfiguration& tls) {
  front_ = std::make_unique<TlsFrontDoor>(tls, options_.frontDoor);
  front_->webSocketRefusal = [this](const HttpRequestHead& head) {
    // 0 lets the upgrade go on; the other values are the HTTP status it is refused with. The
    // origin is judged before the login, so a page the policy rejects gets 403 even with a valid
    // cookie.
    if (head.path() == kAgentPath) return origins_.allowsAgent(head) ? 0 : 403;
    if (head.path() == kSupporterPath) {
      if (!origins_.allowsSupporter(head)) return 403;
      // Without a login the upgrade is refused before it happens.
      if (login_->mode() == SupporterMode::accounts && !login_->identityFor(head.field("cookie"), false)) return 401;
      return 0;
    }
    return 404;
  };
  front_->onWebSocketUpgrade = [this](QSslSocket* socket) {
    // A handshake that failed leaves its entry behind with a null pointer. Such entries are
    // cleared first: otherwise they would pile up, and a new client on the same address and port
    // would be turned away as a duplicate.
    for (auto it = upgrading_.begin(); it != upgrading_.end();) it = it->isNull() ? upgrading_.erase(it) : std::next(it);
    // Clients behind two load balancers could name the same address and port: the second waits for the
    // first's handshake to end (it tries again), so no WebSocket is ever given the other's socket.
    const QString key = peerKey(socket->peerAddress(), socket->peerPort());
    if (upgrading_.contains(key)) {
      socket->abort();
      socket->deleteLater();
      return;
    }
    upgrading_.insert(key, socket);
    // A socket whose handshake never completes has no owner: it goes when it disconnects.
    connect(socket, &QAbstractSocket::disconnected, socket, [socket] {
      if (!socket->parent()) socket->deleteLater();
    });
    // The entry must be in upgrading_ by now, because takeWebSockets looks the TLS socket up there
    // once the handshake is done.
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
  return true;
}

// Without the cluster option this succeeds and leaves bus_ and guesses_ null. The bus and the
// shared guesses each take over a Database of their own instead of using database_.
bool KorventaServer::joinCluster() {
  if (!options_.cluster) return true;
  QString error;
  std::unique_ptr<Database> own = openServerDatabase(options_.stateDir, options_.database, options_.databasePasswordFile, &error);
  if (own) bus_ = NodeBus::join(std::move(own), {}, &error);
  if (!bus_) {
    error_ = QStringLiteral("cannot join the cluster: %1").arg(error);
    return false;
  }
  std::unique_ptr<Database> forGuesses = openServerDatabase(options_.stateDir, options_.database, options_.databasePasswordFile, &error);
  if (forGuesses) guesses_ = SharedGuesses::open(std::move(forGuesses), &error);
  if (!guesses_) {
    error_ = QStringLiteral("cannot join the cluster: %1").arg(error);
    return false;
  }
  guesses_->expireEvery(std::chrono::minutes(1), signalling_->longestGuessLimits());
  signalling_->joinCluster(*bus_, guesses_.get());
  qCInfo(lcServer) << "cluster: this is node" << bus_->nodeId();
  return true;
}

// An empty listen address means no metrics, which counts as success. Otherwise this must follow
// startSignalling, joinCluster and openFrontDoor, whose results are dereferenced or tested here.
bool KorventaServer::openMetrics() {
  if (options_.metricsListen.isEmpty()) return true;
  metrics_ = std::make_unique<ServerMetrics>(options_.nodeName);
  metrics_->watch(*signalling_);
  metrics_->watch(*front_);
  if (bus_) metrics_->watch(*bus_);
  metricsEndpoint_ = std::make_unique<MetricsEndpoint>([this] { return metrics_->render(); });
  if (!metricsEndpoint_->listen(QHostAddress(options_.metricsListen), options_.metricsPort)) {
    error_ = QStringLiteral("cannot listen for metrics on %1:%2: %3")
                 .arg(options_.metricsListen)
                 .arg(options_.metricsPort)
                 .arg(metricsEndpoint_->errorString());
    return false;
  }
  return true;
}

// The door closes first, and the store is flushed only after signalling reports that it has
// finished, so that changes recorded until then are included. If start() failed before signalling
// existed, done is called at once, before this returns.
void KorventaServer::shutDown(std::function<void(bool storeSaved)> done) {
  if (front_) front_->close();
  if (!signalling_) {
    done(flushStore());
    return;
  }
  signalling_->shutDown([this, done = std::move(done)] { done(flushStore()); });
}

// Without a store there is nothing to lose, so that counts as saved. A false result tells the
// caller of shutDown, through done, that changes were lost.
bool KorventaServer::flushStore() {
  if (!store_) return true;
  const int unwritten = store_->flush();
  if (unwritten == 0) {
    qCInfo(lcServer, "device store written");
    return true;
  }
  qCCritical(lcServer, "cannot write %d device change(s) to the database at shutdown: they are lost", unwritten);
  return false;
}

bool KorventaServer::openAccounts() {
  QString accountsError;
  accounts_ = AccountStore::open(*database_, &accountsError);
  // Tried only when the accounts opened, so accountsError still tells the first failure.
  if (accounts_) sealer_ = SecretSealer::openOrCreate(options_.stateDir + "/accounts.key", &accountsError);
  if (!accounts_ || !sealer_) {
    error_ = QStringLiteral("cannot open the supporter accounts: %1").arg(accountsError);
    return false;
  }
  const int count = accounts_->count();
  // An explicit setting wins. Without one, no accounts gives open mode and a single account is
  // enough for accounts mode; the count is read once, here.
  const SupporterMode mode = options_.supporters.value_or(count > 0 ? SupporterMode::accounts : SupporterMode::open);
  if (mode == SupporterMode::accounts) {
    qCInfo(lcServer, "supporters: accounts (%d accounts)", count);
    if (count == 0) qCWarning(lcServer, "supporters: accounts mode without an account; add one with korventa-server supporter add");
  } else {
    qCInfo(lcServer, "supporters: open (anyone with a device's ID and code)");
  }
  if (options_.cluster) {
    // Every node must know every login: they are kept in the shared database.
    sessions_ = SharedLoginSessions::open(*database_, std::chrono::seconds(options_.loginIdleTimeoutSeconds),
                                          std::chrono::seconds(options_.loginLifetimeSeconds), &accountsError);
    if (!sessions_) {
      error_ = QStringLiteral("cannot open the shared logins: %1").arg(accountsError);
      return false;
    }
  } else {
    sessions_ = std::make_unique<LoginSessions>(std::chrono::seconds(options_.loginIdleTimeoutSeconds),
                                                std::chrono::seconds(options_.loginLifetimeSeconds));
  }
  limiter_ = std::make_unique<LoginLimiter>();
  login_ = std::make_unique<SupporterLogin>(mode, *accounts_, *sealer_, *sessions_, *limiter_,
                                            [] { return QDateTime::currentMSecsSinceEpoch(); });
  // Open mode needs no timer: addSupporter puts nothing in loggedIn_ then.
  if (mode == SupporterMode::accounts) {
    loginSweep_ = std::make_unique<QTimer>();
    loginSweep_->setInterval(kLoginSweepMs);
    connect(loginSweep_.get(), &QTimer::timeout, this, &KorventaServer::closeEndedLogins);
    loginSweep_->start();
  }
  return true;
}

void KorventaServer::addSupporter(QWebSocket* socket) {
  if (login_->mode() == SupporterMode::open) {
    signalling_->addSupporter(socket);
    return;
  }
  // Checked again: the login may have ended during the WebSocket handshake.
  const std::optional<SupporterIdentity> identity = login_->identityFor(socket->request().rawHeader("Cookie"), true);
  if (!identity) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // The cookie is kept so closeEndedLogins can ask about the same login again; the QPointer turns
  // null if the socket is deleted elsewhere.
  loggedIn_.append({QPointer<QWebSocket>(socket), socket->request().rawHeader("Cookie")});
  signalling_->addSupporter(socket, *identity);
}

// Runs every kLoginSweepMs, so the end of a login reaches its connection about a second later at
// most while the event loop keeps up.
void KorventaServer::closeEndedLogins() {
  for (auto it = loggedIn_.begin(); it != loggedIn_.end();) {
    if (!it->first || it->first->state() == QAbstractSocket::UnconnectedState) {
      it = loggedIn_.erase(it);
    } else if (!login_->identityFor(it->second, false)) {
      // Logged out, timed out, disabled or given new credentials: the connection goes with the login.
      it->first->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("login ended"));
      // Removed at once, although the closing handshake may still be going on, so the next sweep
      // does not close it again.
      it = loggedIn_.erase(it);
    } else {
      ++it;
    }
  }
}

// Routes by path, and the first match wins: login requests, the two WebSocket paths, health and
// readiness, and whatever remains as a console file.
HttpResponse KorventaServer::answerHttp(const HttpRequestHead& head) {
  if (SupporterLogin::handles(head.path())) {
    // A page of another origin must not log in or out with the console's cookie.
    if (head.method == "POST" && !origins_.allowsSupporter(head)) {
      return StaticFiles::error(403);
    }
    return login_->respond(head);
  }
  if (head.path() == kAgentPath || head.path() == kSupporterPath) return StaticFiles::error(426);
  const bool health = head.path() == kHealthPath;
  if (health || head.path() == kReadyPath) {
    if (head.method != "GET" && head.method != "HEAD") return StaticFiles::error(405);
    // Health short-circuits: it gives 200 whenever the server can answer at all, without asking
    // the store. Readiness depends on ready(), so one server can give 200 for health and 503 for
    // readiness.
    const bool ok = health || ready();
    return {ok ? 200 : 503, "text/plain; charset=utf-8", ok ? "ok\n" : "not ready\n", {}};
  }
  return files_->respond(head.method, head.path());
}

// The pointers are tested before use, so parts not built yet mean false; the store is asked last,
// only when the front door is listening.
bool KorventaServer::ready() {
  return front_ && front_->isListening() && store_ && store_->checkWritable();
}

}  // namespace korventa::server
