#pragma once
// A STUN server for tests: answers every Binding request on 127.0.0.1 with a mapped address of its
// choosing (a documentation address), so a server-reflexive candidate made from its answer can be told
// apart from the host candidates on loopback. It answers from a thread of its own: the test's main
// thread may be busy while the agent gathers, and an answer that comes late is never used.

#include <QJsonArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>

namespace korventa::test {

class StunResponder {
 public:
  explicit StunResponder(QString mappedIPv4 = QStringLiteral("192.0.2.7"));
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  bool listen();
  // [{"urls": ["stun:127.0.0.1:<port>"]}]
  QJsonArray iceServers() const;
  int bindingRequests() const { return bindingRequests_.load(); }
  const QString& mappedAddress() const { return mapped_; }

 private:
  void serve();

  QString mapped_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> bindingRequests_{0};
  std::thread thread_;
};

}  // namespace korventa::test
