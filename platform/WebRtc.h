#pragma once
// The WebRTC library as the screen-sharing peer uses it: one factory per process, an answering peer
// connection built from a configuration with ICE servers, a video source fed with captured images,
// descriptions and candidates, and the data channels the remote peer opens. Completions and delegate
// calls arrive on the library's own threads unless said otherwise.

#include "platform/ScreenCapture.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korventa {

struct WebRtcIceServer {
  QStringList urls;
  // Both set, or neither.
  std::optional<QString> username;
  std::optional<QString> credential;

  friend bool operator==(const WebRtcIceServer&, const WebRtcIceServer&) = default;
};

struct WebRtcConfiguration {
  std::vector<WebRtcIceServer> iceServers;
  // Local addresses that candidates are gathered on; empty: every interface of the machine.
  QStringList localAddresses;
};

enum class WebRtcSdpType { offer, provisionalAnswer, answer };

// Why a remote description was not applied.
struct WebRtcError {
  enum class Kind {
    refused,           // the library or the description itself
    unsupportedVideo,  // an offer whose video line has no codec this side can send
  };
  Kind kind = Kind::refused;
  QString detail;  // one line for the log; never SDP text or credentials

  friend bool operator==(const WebRtcError&, const WebRtcError&) = default;
};

enum class WebRtcIceConnectionState { fresh, checking, connected, completed, failed, disconnected, closed };

struct WebRtcIceCandidate {
  QString sdp;  // the candidate line ("candidate:…")
  int sdpMLineIndex = 0;
  std::optional<QString> sdpMid;

  friend bool operator==(const WebRtcIceCandidate&, const WebRtcIceCandidate&) = default;
};

// Takes captured images and sends them, scaled to the output size, on the track it is added to.
// Used on the main thread.
class WebRtcVideoSource {
 public:
  virtual ~WebRtcVideoSource() = default;
  // The size frames are sent at; images of another size are scaled to it once.
  virtual void setOutputSize(QSize size) = 0;
  // Hands one image on without copying it; the image is held (keepAlive) until it has been encoded.
  virtual void pushFrame(const CapturedImage& image) = 0;
  // The source could not take in all the changes of an image that came in bands: the capture should send
  // the next one whole.
  virtual bool wantsWholeImage() const { return false; }
};

// A data channel that the remote peer opened.
class WebRtcDataChannel {
 public:
  virtual ~WebRtcDataChannel() = default;
  // The label the remote peer gave the channel ("input", "files"…).
  virtual QString label() const = 0;
  // Every message, text or binary, as its bytes, in order, on a library thread. Messages that came
  // before a handler was set are handed to it when it is set.
  virtual void setOnMessage(std::function<void(const QByteArray& bytes)> onMessage) = 0;
  // Sends one text message (UTF-8) to the remote peer; nothing when the channel is not open.
  virtual void send(const QByteArray& text) = 0;
  virtual void close() = 0;
  // Sends one binary message; nothing when the channel is not open.
  virtual void sendBinary(const QByteArray& bytes) { (void)bytes; }
  // Bytes handed to send() and sendBinary() that the channel has not passed on to the network yet.
  virtual quint64 bufferedAmount() const { return 0; }
  // The rate this channel's bulk data may be sent at now, so that the video keeps its share of the link;
  // 0 when no limit is known.
  virtual qint64 sendBudgetBps() const { return 0; }
};

// Reports of a peer connection; called on library threads.
class WebRtcPeerDelegate {
 public:
  virtual ~WebRtcPeerDelegate() = default;
  virtual void didGenerateIceCandidate(const WebRtcIceCandidate& candidate) = 0;
  virtual void didChangeIceConnectionState(WebRtcIceConnectionState state) = 0;
  virtual void didOpenDataChannel(std::shared_ptr<WebRtcDataChannel> channel) = 0;
};

// The answering side of one connection. Every operation may be called from any thread.
class WebRtcPeerConnection {
 public:
  virtual ~WebRtcPeerConnection() = default;
  virtual void addVideoTrack(std::shared_ptr<WebRtcVideoSource> source, const QString& trackId,
                             const QStringList& streamIds) = 0;
  // One completion: nullopt on success, else why not. An offer whose video cannot be sent is refused
  // (unsupportedVideo); an offer without a video line is applied and its answer sends no video.
  virtual void setRemoteDescription(WebRtcSdpType type, const QString& sdp,
                                    std::function<void(std::optional<WebRtcError> error)> completion) = 0;
  // One completion with the answer's text, or nullopt when none could be made.
  virtual void createAnswer(std::function<void(std::optional<QString> sdp)> completion) = 0;
  // The result is not reported.
  virtual void setLocalDescription(WebRtcSdpType type, const QString& sdp) = 0;
  // The result is not reported.
  virtual void addIceCandidate(const WebRtcIceCandidate& candidate) = 0;
  // Ends the connection; the data channels are closed first so the remote peer sees the end at once.
  virtual void close() = 0;
};

class WebRtcFactory {
 public:
  virtual ~WebRtcFactory() = default;
  // nullptr when the library cannot make one.
  virtual std::shared_ptr<WebRtcPeerConnection> createPeerConnection(
      const WebRtcConfiguration& configuration, std::shared_ptr<WebRtcPeerDelegate> delegate) = 0;
  virtual std::shared_ptr<WebRtcVideoSource> createVideoSource() = 0;
};

}  // namespace korventa
