#pragma once
// The real (webrtcbin) factory, gathering candidates on one local address only: browser tests stay on
// loopback, or on the ordinary interface of a network namespace of their own.

#include "platform/WebRtc.h"
#include "platform/gstreamer/GstWebRtcFactory.h"

#include <QString>

#include <memory>
#include <utility>

namespace korventa::test {

class AddressBoundWebRtcFactory : public WebRtcFactory {
 public:
  explicit AddressBoundWebRtcFactory(QString address) : address_(std::move(address)) {}

  std::shared_ptr<WebRtcPeerConnection> createPeerConnection(const WebRtcConfiguration& configuration,
                                                             std::shared_ptr<WebRtcPeerDelegate> delegate) override {
    WebRtcConfiguration bound = configuration;
    bound.localAddresses = {address_};
    return sharedGstWebRtcFactory().createPeerConnection(bound, std::move(delegate));
  }
  std::shared_ptr<WebRtcVideoSource> createVideoSource() override {
    return sharedGstWebRtcFactory().createVideoSource();
  }

 private:
  QString address_;
};

// The factory bound to 127.0.0.1.
inline WebRtcFactory& loopbackWebRtcFactory() {
  static AddressBoundWebRtcFactory factory(QStringLiteral("127.0.0.1"));
  return factory;
}

}  // namespace korventa::test
