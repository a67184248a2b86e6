#include "signalling/SupportSignalClient.h"

#include "settings/HostName.h"
#include "settings/SupportSettings.h"
#include "signalling/CertificateHostCheck.h"

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <type_traits>
#include <utility>

namespace korventa {
namespace {
Q_LOGGING_CATEGORY(lcSignalClient, "korventa.signalling")
}  // namespace

SupportSignalClient::SupportSignalClient(std::optional<QUrl> url, std::shared_ptr<SupportSettings> settings,
                                         QList<QSslCertificate> extraCaCertificates, QObject* parent)
    : QObject(parent),
      url_(std::move(url)),
      settings_(std::move(settings)),
      extraCaCertificates_(std::move(extraCaCertificates)),
      computerName_([] { return computerName(); }),
      openTimer_(new QTimer(this)) {
  openTimer_->setSingleShot(true);
  QObject::connect(openTimer_, &QTimer::timeout, this, [this] {
    // Aborting reports the failure through the socket's own signals.
    if (socket_ && !connection_.opened) socket_->abort();
  });
}

SupportSignalClient::~SupportSignalClient() { retireSocket(); }

void SupportSignalClient::setComputerNameSource(std::function<QString()> source) {
  computerName_ = std::move(source);
}

void SupportSignalClient::retireSocket() {
  openTimer_->stop();
  if (!socket_) return;
  QWebSocket* old = socket_;
  socket_ = nullptr;
  // Its events no longer reach this client; aborting closes the connection at once instead of leaving it
  // open at the server.
  QObject::disconnect(old, nullptr, this, nullptr);
  old->abort();
  old->deleteLater();
}

void SupportSignalClient::connect() {
  if (!url_) return;
  retireSocket();

  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!extraCaCertificates_.isEmpty()) tls.addCaCertificates(extraCaCertificates_);
  socket->setSslConfiguration(tls);
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kMaxInboundMessageBytes));
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxInboundMessageBytes));

  socket_ = socket;
  connection_ = Connection{nextGeneration_++};
  const quint64 generation = connection_.generation;

  // Queued: every report runs as its own task on the main thread, after the socket's signal has returned.
  QObject::connect(
      socket, &QWebSocket::connected, this, [this, generation] { handleOpened(generation); },
      Qt::QueuedConnection);
  QObject::connect(
      socket, &QWebSocket::textMessageReceived, this,
      [this, generation](const QString& text) { handleText(generation, text); }, Qt::QueuedConnection);
  // Binary messages are not listened to: they are ignored.
  QObject::connect(
      socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
      [this, generation] { handleFailure(generation); }, Qt::QueuedConnection);
  QObject::connect(
      socket, &QWebSocket::disconnected, this, [this, generation] { handleDisconnected(generation); },
      Qt::QueuedConnection);

  openTimer_->start(openTimeout_);
  socket->open(*url_);
  // The TLS socket the WebSocket made for this connection: its certificate is checked as soon as the
  // handshake is done, before any message of the agent goes out. Without one nothing can be checked, so
  // nothing is sent.
  auto* tlsSocket = socket->findChild<QSslSocket*>();
  if (!tlsSocket) {
    qCWarning(lcSignalClient) << "the signalling connection offers no TLS socket to check; giving it up";
    socket->abort();
    return;
  }
  QObject::connect(tlsSocket, &QSslSocket::encrypted, this,
                   [this, generation, tlsSocket] { checkServerCertificate(generation, tlsSocket); });
}

void SupportSignalClient::checkServerCertificate(quint64 generation, QSslSocket* tls) {
  if (!isCurrent(generation)) return;
  const QString host = url_->host();
  switch (certificateNamesHost(tls->peerCertificate(), host)) {
    case CertificateHostMatch::matches:
      return;
    case CertificateHostMatch::noAlternativeNames:
      qCWarning(lcSignalClient) << "refusing the signalling server: its certificate names no host in its"
                                << "subject alternative names (a name only in the common name is not accepted)";
      break;
    case CertificateHostMatch::otherHost:
      qCWarning(lcSignalClient).noquote() << "refusing the signalling server: its certificate's alternative"
                                          << "names do not include" << host;
      break;
  }
  socket_->abort();
}

void SupportSignalClient::handleOpened(quint64 generation) {
  if (!isCurrent(generation) || connection_.receiveFailed) return;
  connection_.opened = true;
  openTimer_->stop();
  QPointer<SupportSignalClient> self(this);
  reportState(true);
  if (!self) return;
  registerAs(computerName_ ? computerName_() : QStringLiteral("Mac"));
}

void SupportSignalClient::handleText(quint64 generation, const QString& text) {
  // After the receive loop has ended nothing more is read from this connection.
  if (!isCurrent(generation) || connection_.receiveFailed) return;
  handleInboundText(text);
}

void SupportSignalClient::handleFailure(quint64 generation) {
  if (!isCurrent(generation) || connection_.receiveFailed) return;
  connection_.receiveFailed = true;
  openTimer_->stop();
  reportState(false);
}

void SupportSignalClient::handleDisconnected(quint64 generation) {
  if (!isCurrent(generation)) return;
  if (socket_->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
    qCWarning(lcSignalClient) << "closed the signalling connection: the server sent a message over"
                              << kMaxInboundMessageBytes / 1024 << "KiB";
  }
  // A closed connection also ends the receive loop (Qt may close without an error signal, or send the
  // error after the close).
  QPointer<SupportSignalClient> self(this);
  handleFailure(generation);
  if (!self || !isCurrent(generation)) return;
  // The close itself is reported only for a connection that had opened.
  if (connection_.opened && !connection_.closeReported) {
    connection_.closeReported = true;
    reportState(false);
  }
}

void SupportSignalClient::reportState(bool up) {
  if (onState) {
    auto slot = onState;
    slot(up);
  }
}

void SupportSignalClient::handleInboundText(const QString& text) {
  std::optional<InboundMessage> message = readSignalMessage(text.toUtf8());
  if (!message) return;
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, inbound::Registered>) {
          const std::optional<QString> previousId = settings_->deviceId();
          settings_->setDeviceId(m.deviceId);
          // A secret belongs to its ID: a new ID without one leaves none behind.
          if (m.deviceSecret) settings_->setDeviceSecret(m.deviceSecret);
          else if (previousId != m.deviceId) settings_->setDeviceSecret(std::nullopt);
          if (auto slot = onRegistered) slot(m.deviceId, m.code);
        } else if constexpr (std::is_same_v<T, inbound::Code>) {
          if (auto slot = onCode) slot(m.code, m.afterGuesses);
        } else if constexpr (std::is_same_v<T, inbound::ConnectionRequest>) {
          if (auto slot = onConnectionRequest) slot(m.sessionId, m.requester);
        } else if constexpr (std::is_same_v<T, inbound::SessionStart>) {
          if (auto slot = onSessionStart) slot(m.sessionId, m.role, m.iceServers);
        } else if constexpr (std::is_same_v<T, inbound::Signal>) {
          if (auto slot = onSignal) slot(m.sessionId, m.data);
        } else if constexpr (std::is_same_v<T, inbound::SessionEnd>) {
          if (auto slot = onSessionEnd) slot(m.sessionId, m.reason);
        }
      },
      *message);
}

void SupportSignalClient::registerAs(const QString& name) {
  send(registerMessage(name, settings_->deviceId(), settings_->deviceSecret()));
}

void SupportSignalClient::signal(const QString& sessionId, const QJsonObject& data) {
  if (QThread::currentThread() != thread()) {
    // The posted task dies with this object.
    QMetaObject::invokeMethod(
        this, [this, sessionId, data] { send(signalMessage(sessionId, data)); }, Qt::QueuedConnection);
    return;
  }
  send(signalMessage(sessionId, data));
}

void SupportSignalClient::accept(const QString& sessionId) { send(acceptMessage(sessionId)); }
void SupportSignalClient::reject(const QString& sessionId) { send(rejectMessage(sessionId)); }
void SupportSignalClient::hangup(const QString& sessionId) { send(hangupMessage(sessionId)); }

void SupportSignalClient::report(const QString& sessionId, const QJsonObject& moved) {
  send(sessionReportMessage(sessionId, moved));
}

void SupportSignalClient::send(const QJsonObject& message) {
  // Without a connection the message is lost; a send on a connection that is not open is dropped by the
  // socket. Neither is reported.
  if (!socket_) return;
  socket_->sendTextMessage(QString::fromUtf8(compactJson(message)));
}

}  // namespace korventa
