#pragma once
// A WebRTC library for unit tests: records every call, keeps every completion for the test to run
// (from whichever thread it likes), and exposes the delegate so the test can play the library's reports.

#include "platform/WebRtc.h"

#include <QList>
#include <QSize>

#include <mutex>
#include <vector>

namespace korventa::test {

class FakeVideoSource : public WebRtcVideoSource {
 public:
  void setOutputSize(QSize size) override { outputSize = size; }
  void pushFrame(const CapturedImage& image) override {
    pushed.push_back(image.timestampNs);
    lastPushedSize = QSize(image.width, image.height);
  }
  bool wantsWholeImage() const override { return wantsWhole; }
  QSize outputSize;
  bool wantsWhole = false;
  std::vector<std::int64_t> pushed;  // time stamps, in the order pushed
  QSize lastPushedSize;
};

class FakeDataChannel : public WebRtcDataChannel {
 public:
  explicit FakeDataChannel(QString label = QStringLiteral("input")) : label_(std::move(label)) {}
  QString label() const override { return label_; }
  void setOnMessage(std::function<void(const QByteArray&)> handler) override {
    std::lock_guard lock(mutex);
    onMessage = std::move(handler);
  }
  void send(const QByteArray& text) override {
    std::lock_guard lock(mutex);
    sent << text;
  }
  void close() override { ++closes; }
  // Plays a message from the library's side.
  void receive(const QByteArray& bytes) {
    std::lock_guard lock(mutex);
    if (onMessage) onMessage(bytes);
  }
  bool hasHandler() {
    std::lock_guard lock(mutex);
    return bool(onMessage);
  }
  std::mutex mutex;
  std::function<void(const QByteArray&)> onMessage;
  QList<QByteArray> sent;
  int closes = 0;

 private:
  QString label_;
};

class FakePeerConnection : public WebRtcPeerConnection {
 public:
  struct Description {
    WebRtcSdpType type;
    QString sdp;
    friend bool operator==(const Description&, const Description&) = default;
  };

  void addVideoTrack(std::shared_ptr<WebRtcVideoSource> source, const QString& id, const QStringList& streams) override {
    std::lock_guard lock(mutex);
    trackSource = std::move(source);
    trackId = id;
    streamIds = streams;
  }
  void setRemoteDescription(WebRtcSdpType type, const QString& sdp,
                            std::function<void(std::optional<WebRtcError>)> completion) override {
    std::lock_guard lock(mutex);
    remoteDescriptions.push_back({type, sdp});
    // Added under the same lock as the description, so the completion at an index belongs to the
    // description at that index.
    remoteCompletions.push_back(std::move(completion));
  }
  void createAnswer(std::function<void(std::optional<QString>)> completion) override {
    std::lock_guard lock(mutex);
    answerCompletions.push_back(std::move(completion));
  }
  void setLocalDescription(WebRtcSdpType type, const QString& sdp) override {
    std::lock_guard lock(mutex);
    localDescriptions.push_back({type, sdp});
  }
  void addIceCandidate(const WebRtcIceCandidate& candidate) override {
    std::lock_guard lock(mutex);
    candidates.push_back(candidate);
  }
  void close() override {
    std::lock_guard lock(mutex);
    ++closes;
  }

  std::mutex mutex;
  std::shared_ptr<WebRtcVideoSource> trackSource;
  QString trackId;
  QStringList streamIds;
  std::vector<Description> remoteDescriptions;
  std::vector<std::function<void(std::optional<WebRtcError>)>> remoteCompletions;
  std::vector<std::function<void(std::optional<QString>)>> answerCompletions;
  std::vector<Description> localDescriptions;
  std::vector<WebRtcIceCandidate> candidates;
  int closes = 0;
  std::shared_ptr<WebRtcPeerDelegate> delegate;
};

class FakeWebRtcFactory : public WebRtcFactory {
 public:
  std::shared_ptr<WebRtcPeerConnection> createPeerConnection(const WebRtcConfiguration& configuration,
                                                             std::shared_ptr<WebRtcPeerDelegate> delegate) override {
    // Recorded before the refusal below, so a failed attempt still shows up in the list.
    configurations.push_back(configuration);
    // A refusal leaves pc as it was: null, or the connection from an earlier call.
    if (!makesPeerConnections) return nullptr;
    pc = std::make_shared<FakePeerConnection>();
    pc->delegate = std::move(delegate);
    return pc;
  }
  std::shared_ptr<WebRtcVideoSource> createVideoSource() override {
    source = std::make_shared<FakeVideoSource>();
    return source;
  }

  bool makesPeerConnections = true;
  std::vector<WebRtcConfiguration> configurations;
  std::shared_ptr<FakePeerConnection> pc;
  std::shared_ptr<FakeVideoSource> source;
};

}  // namespace korventa::test
