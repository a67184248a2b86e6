#pragma once
// Takes the PROXY protocol header off a connection a load balancer has just opened, before anything else
// reads from it: what follows (the client's TLS handshake) stays unread in the socket. Reports the header
// once, or that there was none in time; the descriptor is closed with the reader unless it was released.

#include "server/ProxyHeader.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>

namespace korventa::server {

class ProxyHeaderReader : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(ProxyHeaderReader& reader, const ProxyHeader& header)>;
  // `done` gets a complete or an invalid header (an invalid one also for a peer that closed or said
  // nothing within `timeoutMs`); it is called at most once and may deleteLater() the reader.
  ProxyHeaderReader(qintptr descriptor, int timeoutMs, Done done, QObject* parent = nullptr);
  ~ProxyHeaderReader() override;

  // Hands the descriptor over: the reader no longer closes it.
  qintptr release();

 private:
  void readable();
  void finish(const ProxyHeader& header);

  qintptr descriptor_;
  QSocketNotifier notifier_;
  QTimer timeout_;
  QByteArray taken_;  // header bytes already read off the socket
  Done done_;
};

}  // namespace korventa::server
