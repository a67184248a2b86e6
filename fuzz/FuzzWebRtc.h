#pragma once
// A WebRTC library and a screen capture for the screen-sharing fuzzer. Nothing runs on its own: the
// completions the component hands over are kept until the fuzzer runs them, and every report of the
// library (local candidates, ICE states, data channels, messages) is made when the fuzzer says so. Every
// call the component makes is counted so the fuzzer can check the rules it must keep.

#include "platform/ScreenCapture.h"
#include "platform/WebRtc.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korventa::fuzz {

struct LibraryRecord {
  int peerConnections = 0;
  std::vector<WebRtcConfiguration> configurations;
  int tracksAdded = 0;
  int remoteDescriptions = 0;
  int offersApplied = 0;   // remote descriptions of type offer completed without an error
  int answersRequested = 0;
  int answersMade = 0;     // createAnswer completions that carried an answer
  int localDescriptions = 0;
  int candidatesAdded = 0;
  std::vector<WebRtcIceCandidate> candidates;
  int closes = 0;
  int framesPushed = 0;
};

class FuzzDataChannel : public WebRtcDataChannel {
 public:
  QString label() const override { return QStringLiteral("input"); }
  void setOnMessage(std::function<void(const QByteArray&)> onMessage) override;
  void send(const QByteArray&) override {}
  void close() override { closed = true; }
  // A message from the remote peer; kept until a handler is set, as the real channel does.
  void receive(const QByteArray& bytes);

  bool closed = false;

 private:
  std::function<void(const QByteArray&)> onMessage_;
  std::vector<QByteArray> early_;
};

class FuzzPeerConnection : public WebRtcPeerConnection {
 public:
  FuzzPeerConnection(std::shared_ptr<LibraryRecord> record, std::shared_ptr<WebRtcPeerDelegate> delegate)
      : record_(std::move(record)), delegate_(std::move(delegate)) {}

  void addVideoTrack(std::shared_ptr<WebRtcVideoSource>, const QString& trackId,
                     const QStringList& streamIds) override;
  void setRemoteDescription(WebRtcSdpType type, const QString& sdp,
                            std::function<void(std::optional<WebRtcError>)> completion) override;
  void createAnswer(std::function<void(std::optional<QString>)> completion) override;
  void setLocalDescription(WebRtcSdpType type, const QString& sdp) override;
  void addIceCandidate(const WebRtcIceCandidate& candidate) override;
  void close() override { ++record_->closes; closed = true; }

  // Runs the oldest completion of that kind; returns whether there was one.
  bool completeRemoteDescription(std::optional<WebRtcError> error);
  bool completeAnswer(std::optional<QString> sdp);

  WebRtcPeerDelegate& delegate() { return *delegate_; }
  bool closed = false;

 private:
  struct PendingRemote {
    WebRtcSdpType type;
    std::function<void(std::optional<WebRtcError>)> completion;
  };
  std::shared_ptr<LibraryRecord> record_;
  std::shared_ptr<WebRtcPeerDelegate> delegate_;
  std::deque<PendingRemote> remote_;
  std::deque<std::function<void(std::optional<QString>)>> answers_;
};

class FuzzVideoSource : public WebRtcVideoSource {
 public:
  explicit FuzzVideoSource(std::shared_ptr<LibraryRecord> record) : record_(std::move(record)) {}
  void setOutputSize(QSize size) override { outputSize = size; }
  void pushFrame(const CapturedImage& image) override;
  QSize outputSize;

 private:
  std::shared_ptr<LibraryRecord> record_;
};

class FuzzWebRtcFactory : public WebRtcFactory {
 public:
  explicit FuzzWebRtcFactory(std::shared_ptr<LibraryRecord> record) : record_(std::move(record)) {}

  bool makesPeerConnections = true;

  std::shared_ptr<WebRtcPeerConnection> createPeerConnection(
      const WebRtcConfiguration& configuration, std::shared_ptr<WebRtcPeerDelegate> delegate) override;
  std::shared_ptr<WebRtcVideoSource> createVideoSource() override;

  // The last peer connection made (kept alive here, as the library would, also after the component let
  // it go).
  std::shared_ptr<FuzzPeerConnection> lastPeerConnection;

 private:
  std::shared_ptr<LibraryRecord> record_;
};

// A display of a given size (or none); images of 4x4 pixels when asked for.
class FuzzScreenCapture : public ScreenCapture {
 public:
  struct State {
    std::optional<CaptureDisplay> display;
    bool startFails = false;
    bool running = false;
    int starts = 0;
    int stops = 0;
    std::function<void(CapturedImage)> onImage;
  };
  explicit FuzzScreenCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::optional<CaptureDisplay> firstDisplay(QString* error) override;
  bool start(const CaptureDisplay& display, const CaptureSettings& settings,
             std::function<void(CapturedImage)> onImage, QString* error) override;
  void stop() override;

  // Delivers one image if running (on the calling thread, as the capture thread would).
  static void deliver(State& state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korventa::fuzz
