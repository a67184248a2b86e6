#pragma once
// The supporter's peer as a child process that speaks JSON lines: headless Chromium or Firefox ESR
// through tests/browser/offerer.mjs, or aiortc through tests/screen/aiortc-offerer.py. Its stdout events
// are collected on the main thread, its signal payloads handed to onSignal.

#include <QJsonArray>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace korventa::test {

class BrowserPeer : public QObject {
 public:
  // `options`: {"browser": "chromium" (default) | "firefox" | "aiortc", "iceServers": [...],
  // "iceTransportPolicy": "relay", "codecs": [...]} (aiortc takes no further options).
  explicit BrowserPeer(const QJsonObject& options = {});
  ~BrowserPeer() override;

  // Every signal payload from the browser (offer, candidates), on the main thread.
  std::function<void(const QJsonObject& payload)> onSignal;

  // Starts the peer; true once it is up (its offer reaches onSignal by then or right after).
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends one command line. Thread-safe: from another thread it is posted to the main thread.
  void send(const QJsonObject& command);
  void sendSignal(const QJsonObject& payload);

  // The first event of `type` at or after `from` that satisfies `match`, waiting up to `timeout`.
  std::optional<QJsonObject> waitFor(const QString& type, std::chrono::milliseconds timeout,
                                     const std::function<bool(const QJsonObject&)>& match = {}, std::size_t from = 0);
  // Sends `command` and waits for the reply of type `replyType`.
  std::optional<QJsonObject> request(const QJsonObject& command, const QString& replyType,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first data-channel message from the agent at or after event `from` that is a JSON object of this
  // "kind", waiting up to `timeout`.
  std::optional<QJsonObject> channelMessage(const QString& kind, std::size_t from, std::chrono::milliseconds timeout);
  // Sends one text to the agent on the data channel and waits until the browser has sent it.
  void sendOnChannel(const QByteArray& text);
  // Kills node and the browser at once (the whole process group), as a crash would.
  void kill();

  const std::vector<QJsonObject>& events() const { return events_; }
  QString errors() const;

 private:
  void readLines();

  QJsonObject options_;
  QProcess process_;
  QElapsedTimer clock_;
  QByteArray pending_;
  QByteArray stderr_;
  std::vector<QJsonObject> events_;
};

}  // namespace korventa::test
