#pragma once
// The answering peer connection on one webrtcbin pipeline.
//
// Beyond webrtcbin's own reports it watches the connection's end: an SCTP association error on the
// bus (what a browser's pc.close() causes) or a data channel closing is reported as "closed", and
// silence from the peer for several seconds after it was connected (a vanished browser) as "failed";
// webrtcbin alone would notice neither for about a minute.

#include "platform/WebRtc.h"

#include <memory>

namespace korventa {

class GstWebRtcPeerConnection : public WebRtcPeerConnection {
 public:
  // nullptr when the pipeline cannot be built. Main thread.
  static std::shared_ptr<GstWebRtcPeerConnection> create(const WebRtcConfiguration& configuration,
                                                         std::shared_ptr<WebRtcPeerDelegate> delegate);
  ~GstWebRtcPeerConnection() override;

  void addVideoTrack(std::shared_ptr<WebRtcVideoSource> source, const QString& trackId,
                     const QStringList& streamIds) override;
  void setRemoteDescription(WebRtcSdpType type, const QString& sdp,
                            std::function<void(std::optional<WebRtcError> error)> completion) override;
  void createAnswer(std::function<void(std::optional<QString> sdp)> completion) override;
  void setLocalDescription(WebRtcSdpType type, const QString& sdp) override;
  void addIceCandidate(const WebRtcIceCandidate& candidate) override;
  // Closes the data channels at once and stops the pipeline from the main queue once the peer has
  // confirmed that (at most a second later). Nothing is reported after close(). Not from a library thread.
  void close() override;

  struct Core;

 private:
  explicit GstWebRtcPeerConnection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace korventa
