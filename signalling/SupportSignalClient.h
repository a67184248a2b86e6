#pragma once
// The agent's one WebSocket connection to the signalling server. It opens the connection when asked,
// registers the computer each time the connection opens, turns every inbound message into a call of one
// of its callback slots and sends the agent's messages. It has no policy of its own: it never reconnects,
// retries or queues; its owner calls connect() again after a down report.
//
// Every slot is called on the main thread, asynchronously after the socket event that caused it.

#include "signalling/SignalProtocol.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QSslSocket;
class QTimer;


namespace korventa {

class SupportSettings;

class SupportSignalClient : public QObject {
  Q_OBJECT
 public:
  // `url` is the endpoint (nullopt when the configured host forms none: connect() then does nothing).
  // `settings` keeps the device ID. `extraCaCertificates` are trusted for the connection in addition to
  // the system's trust store.
  SupportSignalClient(std::optional<QUrl> url, std::shared_ptr<SupportSettings> settings,
                      QList<QSslCertificate> extraCaCertificates = {}, QObject* parent = nullptr);
  ~SupportSignalClient() override;

  // Registration confirmed: device ID, first code. The device ID (and the device secret, when the
  // server gave one) is stored before this is called.
  std::function<void(const QString& deviceId, const QString& code)> onRegistered;
  // The code was renewed; `afterGuesses` when the server renewed it because wrong codes were tried.
  std::function<void(const QString& code, bool afterGuesses)> onCode;
  // A supporter asks to connect; `requester` says who, and whether the server checked it.
  std::function<void(const QString& sessionId, const Requester& requester)> onConnectionRequest;
  std::function<void(const QString& sessionId, const QString& role, const QJsonArray& iceServers)>
      onSessionStart;
  std::function<void(const QString& sessionId, const QJsonObject& data)> onSignal;
  std::function<void(const QString& sessionId, const QString& reason)> onSessionEnd;
  // true when the connection has opened; false when it failed or closed. One loss of an open connection
  // reports false twice (the failed receive and the close); a connection that never opened, once.
  std::function<void(bool up)> onState;

  // The name sent in "register"; defaults to the computer's user-visible name.
  void setComputerNameSource(std::function<QString()> source);

  // How long an opening connection may take (TCP, TLS and the WebSocket handshake) before it is given up
  // and reported down, so that a server that accepts but never answers does not leave the agent waiting
  // for ever.
  static constexpr std::chrono::milliseconds defaultOpenTimeout{30000};
  void setOpenTimeout(std::chrono::milliseconds timeout) { openTimeout_ = timeout; }

  std::optional<QUrl> url() const { return url_; }

  // Opens a new connection. A connection opened earlier is aborted and its late events are ignored.
  // The server's certificate must name the host in its subject alternative names (RFC 6125): one that
  // names none (the host only in its common name) or names only other hosts is refused, with a log line.
  // An inbound message over kMaxInboundMessageBytes closes the connection, also with a log line.
  // Main thread.
  void connect();
  // Sends "register" with the name and the stored device ID, if any. (Named so because `register` is a
  // C++ keyword.) Main thread.
  void registerAs(const QString& name);
  // Sends "signal". Safe from any thread: off the main thread the send is moved to the main thread.
  void signal(const QString& sessionId, const QJsonObject& data);
  void accept(const QString& sessionId);
  void reject(const QString& sessionId);
  void hangup(const QString& sessionId);
  void report(const QString& sessionId, const QJsonObject& moved);

  // What the receive loop does with one inbound text message: read it and make its report (for
  // "registered", store the device ID first). Public so that a fuzzer can drive it without a socket.
  void handleInboundText(const QString& text);

 private:
  // State of the current socket, in the terms of its reports.
  struct Connection {
    quint64 generation = 0;
    bool opened = false;
    bool receiveFailed = false;  // the receive loop has ended: the first down report was made
    bool closeReported = false;  // the close of an opened connection was reported
  };

  void retireSocket();
  bool isCurrent(quint64 generation) const { return socket_ && generation == connection_.generation; }
  void handleOpened(quint64 generation);
  void checkServerCertificate(quint64 generation, QSslSocket* tls);
  void handleText(quint64 generation, const QString& text);
  void handleFailure(quint64 generation);
  void handleDisconnected(quint64 generation);
  void reportState(bool up);
  void send(const QJsonObject& message);

  std::optional<QUrl> url_;
  std::shared_ptr<SupportSettings> settings_;
  QList<QSslCertificate> extraCaCertificates_;
  std::function<QString()> computerName_;
  std::chrono::milliseconds openTimeout_ = defaultOpenTimeout;
  QTimer* openTimer_ = nullptr;
  QPointer<QWebSocket> socket_;
  Connection connection_;
  quint64 nextGeneration_ = 1;
};

}  // namespace korventa
