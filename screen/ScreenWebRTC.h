#pragma once
// The answering WebRTC peer of one remote session: answers the supporter's offer, streams a display
// (the first one until the supporter chooses another, or all of them side by side) as the track
// "screen0" of the stream "korventa-screen", and hands every input message of the supporter's "input"
// data channel to the injector on the main thread, placed on the shown display. Channels with other
// labels are closed unless screen/DataChannelLabels.h names them; every message to the supporter goes
// out on the "input" channel.
//
// Displays: the input channel gets {"kind":"displays",...} (screen/DisplaySelection.h) when it opens,
// and again when the displays change or the shown one changes. The supporter's
// {"kind":"selectDisplay","id":...} restarts the capture on the chosen area; a shown display that goes
// away gives way to the first one. The supporter's {"kind":"fullResolution","on":true} sends the shown
// area at its own size (up to 3840 pixels wide) instead of at most 1920 wide; the announcement carries
// "fullResolution" with the current choice. These messages are handled here (what is captured and at
// which size it is sent is decided by screen/CaptureControl.h) and never reach onSupporterMessage.
//
// An offer it cannot answer (no video codec it can send, a description the library refuses, no answer
// made) is logged in one line and reported through onFailed with its reason.
//
// The supporter's channel labelled "files" carries file transfers only (ScreenSharing::onFileChannelMessage):
// nothing on it is input, and the displays and extension messages never go on it.
//
// Threads: start(), handleRemoteSignal() and stop() run on the main thread, and so do the reports,
// except the answer, which onLocalSignal receives on the WebRTC library's thread.

#include "screen/ScreenSharing.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>

namespace korventa {

class RemoteInputInjector;
class ScreenCapture;
class WebRtcFactory;
struct RemoteDescription;
class WebRtcPeerConnection;
struct WebRtcError;
struct WebRtcIceServer;

class ScreenWebRTC : public ScreenSharing {
 public:
  // `factory` is asked for the process's WebRTC factory at the first start().
  ScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector, std::function<WebRtcFactory&()> factory,
               std::unique_ptr<ScreenCapture> capture);
  // Releases what is still held (as stop() would) without calling onClosed.
  ~ScreenWebRTC() override;

  ScreenWebRTC(const ScreenWebRTC&) = delete;
  ScreenWebRTC& operator=(const ScreenWebRTC&) = delete;

  void start(const QJsonArray& iceServers) override;
  void handleRemoteSignal(const QJsonObject& payload) override;
  void stop() override;
  void sendToSupporter(const QJsonObject& message) override;
  void sendOnFileChannel(const QJsonObject& message) override;
  void sendBinaryOnFileChannel(const QByteArray& bytes) override;
  quint64 fileChannelBufferedAmount() const override;
  qint64 fileChannelBudgetBps() const override;

  // One entry of a session start's "iceServers" list as an ICE server; nullopt when it has no "urls".
  static std::optional<WebRtcIceServer> iceServerFromEntry(const QJsonValue& entry);

 private:
  struct Core;
  class PeerDelegate;

  void makeAnswer();
  void applyRemoteDescription(WebRtcPeerConnection& pc, const RemoteDescription& description);
  static void refuseOffer(const std::shared_ptr<Core>& core, const WebRtcError& error);
  static void wireCaptureControl(Core& core);

  std::shared_ptr<Core> core_;
};

}  // namespace korventa
