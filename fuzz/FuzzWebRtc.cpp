#include "fuzz/FuzzWebRtc.h"

#include <cstdint>

namespace korventa::fuzz {

void FuzzDataChannel::setOnMessage(std::function<void(const QByteArray&)> onMessage) {
  onMessage_ = std::move(onMessage);
  if (!onMessage_) return;
  std::vector<QByteArray> early;
  // Emptied before the replay, so a handler that calls back into this channel cannot change the
  // list being walked. onMessage_ is already set, so a message received meanwhile goes straight to
  // it.
  early.swap(early_);
  for (const QByteArray& bytes : early) onMessage_(bytes);
}

void FuzzDataChannel::receive(const QByteArray& bytes) {
  if (closed) return;
  if (onMessage_) {
    onMessage_(bytes);
  } else {
    early_.push_back(bytes);
  }
}

void FuzzPeerConnection::addVideoTrack(std::shared_ptr<WebRtcVideoSource>, const QString&, const QStringList&) {
  ++record_->tracksAdded;
}

void FuzzPeerConnection::setRemoteDescription(WebRtcSdpType type, const QString&,
                                              std::function<void(std::optional<WebRtcError>)> completion) {
  ++record_->remoteDescriptions;
  remote_.push_back({type, std::move(completion)});
}

void FuzzPeerConnection::createAnswer(std::function<void(std::optional<QString>)> completion) {
  ++record_->answersRequested;
  answers_.push_back(std::move(completion));
}

void FuzzPeerConnection::setLocalDescription(WebRtcSdpType, const QString&) { ++record_->localDescriptions; }

void FuzzPeerConnection::addIceCandidate(const WebRtcIceCandidate& candidate) {
  ++record_->candidatesAdded;
  record_->candidates.push_back(candidate);
}

bool FuzzPeerConnection::completeRemoteDescription(std::optional<WebRtcError> error) {
  if (remote_.empty()) return false;
  // Taken off the queue before it runs, since the completion may call setRemoteDescription() again
  // and add to the same queue.
  PendingRemote pending = std::move(remote_.front());
  remote_.pop_front();
  // Only an offer that succeeds counts, and it counts before the completion runs, so code reached
  // from there already sees the new number.
  if (!error && pending.type == WebRtcSdpType::offer) ++record_->offersApplied;
  if (pending.completion) pending.completion(std::move(error));
  return true;
}

bool FuzzPeerConnection::completeAnswer(std::optional<QString> sdp) {
  if (answers_.empty()) return false;
  auto completion = std::move(answers_.front());
  answers_.pop_front();
  // A nullopt sdp means that no answer was made: the completion still runs, but answersMade stays
  // as it was.
  if (sdp) ++record_->answersMade;
  if (completion) completion(std::move(sdp));
  return true;
}

void FuzzVideoSource::pushFrame(const CapturedImage& image) {
  if (!image.pixels || image.width <= 0 || image.height <= 0) return;
  // Touch the first and the last pixel so a stale buffer shows up under the address sanitizer.
  volatile std::uint8_t first = image.pixels[0];
  // Rows lie stride bytes apart with 4 bytes per pixel. For the 4x4 image with stride 16 this is 3
  // * 16 + 4 * 4 - 1 = 63, the last of 64 bytes.
  volatile std::uint8_t last = image.pixels[std::size_t(image.height - 1) * std::size_t(image.stride) +
                                            std::size_t(image.width) * 4 - 1];
  (void)first;
  (void)last;
  ++record_->framesPushed;
}

std::shared_ptr<WebRtcPeerConnection> FuzzWebRtcFactory::createPeerConnection(
    const WebRtcConfiguration& configuration, std::shared_ptr<WebRtcPeerDelegate> delegate) {
  // Recorded even when no connection is made, so configurations can hold more entries than
  // peerConnections counts.
  record_->configurations.push_back(configuration);
  if (!makesPeerConnections) return nullptr;
  ++record_->peerConnections;
  lastPeerConnection = std::make_shared<FuzzPeerConnection>(record_, std::move(delegate));
  return lastPeerConnection;
}

std::shared_ptr<WebRtcVideoSource> FuzzWebRtcFactory::createVideoSource() {
  return std::make_shared<FuzzVideoSource>(record_);
}

std::optional<CaptureDisplay> FuzzScreenCapture::firstDisplay(QString* error) {
  if (!state_->display && error) *error = QStringLiteral("no display");
  return state_->display;
}

bool FuzzScreenCapture::start(const CaptureDisplay&, const CaptureSettings&,
                              std::function<void(CapturedImage)> onImage, QString* error) {
  ++state_->starts;
  // A failed start is counted in starts but leaves running and onImage untouched.
  if (state_->startFails) {
    if (error) *error = QStringLiteral("cannot start");
    return false;
  }
  state_->running = true;
  state_->onImage = std::move(onImage);
  return true;
}

void FuzzScreenCapture::stop() {
  ++state_->stops;
  state_->running = false;
  // Dropping the callback also releases whatever it captured.
  state_->onImage = nullptr;
}

void FuzzScreenCapture::deliver(State& state) {
  if (!state.running || !state.onImage) return;
  // image.pixels is a bare pointer into this buffer; keepAlive shares its ownership, so the pixels
  // last as long as a receiver holds the image.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(4 * 4 * 4, std::uint8_t(0x80));
  CapturedImage image;
  image.pixels = pixels->data();
  image.width = 4;
  image.height = 4;
  image.stride = 16;
  image.keepAlive = pixels;
  state.onImage(std::move(image));
}

}  // namespace korventa::fuzz
