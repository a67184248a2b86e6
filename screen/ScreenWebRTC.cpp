#include "screen/ScreenWebRTC.h"

#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/MainThread.h"
#include "platform/ScreenCapture.h"
#include "platform/WebRtc.h"
#include "screen/CaptureControl.h"
#include "screen/ChannelRouting.h"
#include "screen/DataChannelLabels.h"
#include "screen/RemoteSignal.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QMetaObject>
#include <mutex>
#include <vector>

namespace korventa {

namespace {

const QString kTrackId = QStringLiteral("screen0");
const QString kStreamId = QStringLiteral("korventa-screen");

// Why the session ends when the supporter's offer cannot be answered (the session then hangs up).
SharingFailure refusalFailure(WebRtcError::Kind kind) {
  switch (kind) {
    case WebRtcError::Kind::unsupportedVideo:
      return SharingFailure::unsupportedVideo;
    case WebRtcError::Kind::refused:
      break;
  }
  return SharingFailure::unsupportedOffer;
}

SharingFailure sharingFailure(CaptureFailure failure) {
  switch (failure) {
    case CaptureFailure::cancelled:
      return SharingFailure::sharingCancelled;
    case CaptureFailure::refused:
      return SharingFailure::sharingRefused;
    case CaptureFailure::ended:
      return SharingFailure::sharingEnded;
    case CaptureFailure::unavailable:
      break;
  }
  return SharingFailure::sharingUnavailable;
}

bool isClosingState(WebRtcIceConnectionState state) {
  return state == WebRtcIceConnectionState::failed || state == WebRtcIceConnectionState::disconnected ||
         state == WebRtcIceConnectionState::closed;
}

void sendOn(WebRtcDataChannel* channel, const QJsonObject& message) {
  if (channel) channel->send(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

}  // namespace

struct ScreenWebRTC::Core {
  Core(std::shared_ptr<RemoteInputInjector> injector, std::unique_ptr<ScreenCapture> capture)
      : injector(injector), captureControl(std::move(capture), std::move(injector)) {}

  std::shared_ptr<RemoteInputInjector> injector;
  std::function<WebRtcFactory&()> factory;

  // Main thread only.
  bool started = false;
  bool stopped = false;
  bool failed = false;  // onFailed was called: a session fails once
  CaptureControl captureControl;  // what is captured and at which size it is sent
  std::shared_ptr<WebRtcVideoSource> videoSource;
  std::vector<std::shared_ptr<WebRtcDataChannel>> channels;  // the accepted ones, one per label
  std::shared_ptr<WebRtcDataChannel> inputChannel;            // carries every message to the supporter
  std::shared_ptr<WebRtcDataChannel> filesChannel;            // the supporter's "files" channel, when open

  // Read by the answer completion off the main thread; written on the main thread under the lock.
  std::mutex mutex;
  std::shared_ptr<WebRtcPeerConnection> pc;
  ScreenWebRTC* owner = nullptr;  // null once the component is gone
};

// The peer connection's delegate: only weak references back, so a report after the component is gone
// does nothing.
class ScreenWebRTC::PeerDelegate : public WebRtcPeerDelegate {
 public:
  explicit PeerDelegate(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  void didGenerateIceCandidate(const WebRtcIceCandidate& candidate) override {
    QJsonObject inner{{QStringLiteral("candidate"), candidate.sdp},
                      {QStringLiteral("sdpMLineIndex"), candidate.sdpMLineIndex},
                      {QStringLiteral("sdpMid"),
                       candidate.sdpMid ? QJsonValue(*candidate.sdpMid) : QJsonValue(QJsonValue::Null)}};
    QJsonObject payload{{QStringLiteral("candidate"), inner}};
    postToMain([weak = core_, payload] {
      auto core = weak.lock();
      if (core && core->owner && core->owner->onLocalSignal) core->owner->onLocalSignal(payload);
    });
  }

  void didChangeIceConnectionState(WebRtcIceConnectionState state) override {
    if (!isClosingState(state)) return;
    postToMain([weak = core_] {
      auto core = weak.lock();
      if (core && core->owner && core->owner->onClosed) core->owner->onClosed();
    });
  }

  void didOpenDataChannel(std::shared_ptr<WebRtcDataChannel> channel) override {
    postToMain([weak = core_, channel] {
      auto core = weak.lock();
      if (!core || !core->owner || core->stopped) return;
      QStringList openLabels;
      for (const auto& open : core->channels) openLabels.push_back(open->label());
      const channelrouting::ChannelRole role = channelrouting::channelRole(channel->label(), openLabels);
      if (role == channelrouting::ChannelRole::unknownLabel || role == channelrouting::ChannelRole::alreadyOpen) {
        qInfo() << "closing a data channel the supporter opened:"
                << (role == channelrouting::ChannelRole::alreadyOpen ? "one with its label is already open"
                                                                     : "its label names no channel of this agent");
        channel->close();
        return;
      }
      core->channels.push_back(channel);
      if (role == channelrouting::ChannelRole::files) {
        openFilesChannel(core, channel);
        return;
      }
      if (role == channelrouting::ChannelRole::extensions) {
        channel->setOnMessage([weak](const QByteArray& bytes) { forwardExtensionMessage(weak, bytes); });
        return;
      }
      openInputChannel(core, channel);
    });
  }

 private:
  // The input channel carries the input and the extension messages, and every message to the supporter.
  static void openInputChannel(const std::shared_ptr<Core>& core, const std::shared_ptr<WebRtcDataChannel>& channel) {
    core->inputChannel = channel;
    channel->setOnMessage([weak = std::weak_ptr<Core>(core)](const QByteArray& bytes) {
      // Decoded here, on the library's thread; only the event crosses to the main thread.
      std::optional<RemoteInput> input = RemoteInput::decode(bytes);
      if (!input) {
        forwardExtensionMessage(weak, bytes);
        return;
      }
      postToMain([weak, event = *input] {
        auto core = weak.lock();
        if (core && core->owner) core->injector->handle(event);
      });
    });
    // The supporter learns at once what it can choose from.
    if (const std::optional<QJsonObject> displays = core->captureControl.announcement()) {
      sendOn(channel.get(), *displays);
    }
    if (core->owner->onChannelOpen) core->owner->onChannelOpen();
  }

  // The files channel carries nothing but file transfers: its messages go to onFileChannelMessage as they
  // are, on the main thread, in order.
  static void openFilesChannel(const std::shared_ptr<Core>& core, const std::shared_ptr<WebRtcDataChannel>& channel) {
    core->filesChannel = channel;
    if (core->owner->onFileChannelOpen) core->owner->onFileChannelOpen();
    channel->setOnMessage([weak = std::weak_ptr<Core>(core)](const QByteArray& bytes) {
      postToMain([weak, bytes] {
        auto core = weak.lock();
        if (core && core->owner && !core->stopped && core->owner->onFileChannelMessage) {
          core->owner->onFileChannelMessage(bytes);
        }
      });
    });
  }

  // An extension message goes to the screen's own handling or to onSupporterMessage, on the main thread.
  static void forwardExtensionMessage(const std::weak_ptr<Core>& weak, const QByteArray& bytes) {
    channelrouting::ExtensionMessage message = channelrouting::readExtensionMessage(bytes);
    if (std::holds_alternative<std::monostate>(message)) return;
    postToMain([weak, message = std::move(message)] {
      auto core = weak.lock();
      if (!core || !core->owner || core->stopped) return;
      if (const auto* full = std::get_if<channelrouting::FullResolution>(&message)) {
        core->captureControl.setFullResolution(full->on);
      } else if (const auto* choice = std::get_if<channelrouting::DisplayChoice>(&message)) {
        core->captureControl.selectDisplay(choice->message);  // the display choice is this component's own
      } else if (const auto* other = std::get_if<channelrouting::SupporterMessage>(&message)) {
        if (core->owner->onSupporterMessage) core->owner->onSupporterMessage(other->message);
      }
    });
  }

  std::weak_ptr<Core> core_;
};

ScreenWebRTC::ScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector,
                           std::function<WebRtcFactory&()> factory, std::unique_ptr<ScreenCapture> capture)
    : core_(std::make_shared<Core>(std::move(injector), std::move(capture))) {
  core_->factory = std::move(factory);
  core_->owner = this;
  wireCaptureControl(*core_);
}

ScreenWebRTC::~ScreenWebRTC() {
  stop();
  std::lock_guard lock(core_->mutex);
  core_->owner = nullptr;
}

std::optional<WebRtcIceServer> ScreenWebRTC::iceServerFromEntry(const QJsonValue& entryValue) {
  const QJsonObject entry = entryValue.toObject();
  if (!entry.contains(QStringLiteral("urls"))) return std::nullopt;
  WebRtcIceServer server;
  const QJsonValue urls = entry.value(QStringLiteral("urls"));
  bool listOfStrings = urls.isArray();
  if (listOfStrings) {
    for (const QJsonValue& url : urls.toArray()) {
      if (!url.isString()) {
        listOfStrings = false;
        break;
      }
    }
  }
  if (listOfStrings) {
    for (const QJsonValue& url : urls.toArray()) server.urls << url.toString();
  } else {
    server.urls << (urls.isString() ? urls.toString() : QString());
  }
  const QJsonValue username = entry.value(QStringLiteral("username"));
  const QJsonValue credential = entry.value(QStringLiteral("credential"));
  if (username.isString() && credential.isString()) {
    server.username = username.toString();
    server.credential = credential.toString();
  }
  return server;
}

void ScreenWebRTC::start(const QJsonArray& iceServers) {
  if (core_->started || core_->stopped) return;  // a component serves one session, started once
  core_->started = true;
  WebRtcConfiguration configuration;
  for (const QJsonValue& entry : iceServers) {
    if (std::optional<WebRtcIceServer> server = iceServerFromEntry(entry)) {
      configuration.iceServers.push_back(*server);
    }
  }
  WebRtcFactory& factory = core_->factory();
  std::shared_ptr<WebRtcPeerConnection> pc =
      factory.createPeerConnection(configuration, std::make_shared<PeerDelegate>(core_));
  {
    std::lock_guard lock(core_->mutex);
    core_->pc = pc;
  }
  core_->videoSource = factory.createVideoSource();
  if (pc && core_->videoSource) pc->addVideoTrack(core_->videoSource, kTrackId, {kStreamId});

  // The capture starts from the main queue; start() does not wait for it.
  postToMain([weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock(); core && core->owner) core->captureControl.start();
  });
}

// Main thread: the offer cannot be answered. One log line (no SDP, no credentials) and one report.
void ScreenWebRTC::refuseOffer(const std::shared_ptr<Core>& core, const WebRtcError& error) {
  if (core->stopped || core->failed || !core->owner) return;
  core->failed = true;
  qWarning().noquote() << QStringLiteral("Angebot des Supporters nicht beantwortet: ") + error.detail.simplified().left(200);
  if (core->owner->onFailed) core->owner->onFailed(refusalFailure(error.kind));
}

// The capture's reports: its images go to the video source, the sent size to its scaler, the announcement
// to the supporter, a failure to the session. The control lives inside the core, so `core` outlives it.
void ScreenWebRTC::wireCaptureControl(Core& core) {
  CaptureControl& control = core.captureControl;
  control.onImage = [&core](const CapturedImage& image) {
    if (!core.owner || !core.videoSource) return;
    core.videoSource->pushFrame(image);
    if (image.lastBand && core.videoSource->wantsWholeImage()) core.captureControl.sendWholeImageNext();
  };
  control.onSentSize = [&core](QSize sentSize) {
    if (core.videoSource) core.videoSource->setOutputSize(sentSize);
  };
  control.onAnnouncement = [&core](const QJsonObject& announcement) {
    if (core.owner) core.owner->sendToSupporter(announcement);
  };
  control.onFailed = [&core](CaptureFailure failure) {
    if (core.owner && core.owner->onFailed) core.owner->onFailed(sharingFailure(failure));
  };
}

void ScreenWebRTC::handleRemoteSignal(const QJsonObject& payload) {
  std::shared_ptr<WebRtcPeerConnection> pc;
  {
    std::lock_guard lock(core_->mutex);
    pc = core_->pc;
  }
  if (!pc) return;
  const RemoteSignal signal = readRemoteSignal(payload);
  if (const auto* description = std::get_if<RemoteDescription>(&signal)) {
    applyRemoteDescription(*pc, *description);
  } else if (const auto* candidate = std::get_if<WebRtcIceCandidate>(&signal)) {
    pc->addIceCandidate(*candidate);
  }
}

void ScreenWebRTC::applyRemoteDescription(WebRtcPeerConnection& pc, const RemoteDescription& description) {
  const WebRtcSdpType sdpType = description.type;
  pc.setRemoteDescription(sdpType, description.sdp,
                          [weak = std::weak_ptr<Core>(core_), sdpType](std::optional<WebRtcError> error) {
                            if (sdpType != WebRtcSdpType::offer) return;
                            // A refused offer is never silent: the session ends with a reason.
                            postToMain([weak, error] {
                              auto core = weak.lock();
                              if (!core || !core->owner) return;
                              if (error) {
                                refuseOffer(core, *error);
                              } else {
                                core->owner->makeAnswer();
                              }
                            });
                          });
}

void ScreenWebRTC::makeAnswer() {
  std::shared_ptr<WebRtcPeerConnection> pc;
  {
    std::lock_guard lock(core_->mutex);
    pc = core_->pc;
  }
  if (!pc) return;
  pc->createAnswer([weak = std::weak_ptr<Core>(core_)](std::optional<QString> sdp) {
    // The library's thread. pc and onLocalSignal are taken under the lock that stop() clears pc under.
    auto core = weak.lock();
    if (!core) return;
    if (!sdp) {
      postToMain([weak] {
        if (auto core = weak.lock()) {
          refuseOffer(core, WebRtcError{WebRtcError::Kind::refused, QStringLiteral("no answer could be made")});
        }
      });
      return;
    }
    std::shared_ptr<WebRtcPeerConnection> currentPc;
    std::function<void(const QJsonObject&)> onLocalSignal;
    {
      std::lock_guard lock(core->mutex);
      if (!core->owner) return;
      currentPc = core->pc;
      onLocalSignal = core->owner->onLocalSignal;
    }
    if (currentPc) currentPc->setLocalDescription(WebRtcSdpType::answer, *sdp);
    if (onLocalSignal) {
      onLocalSignal(QJsonObject{
          {QStringLiteral("sdp"),
           QJsonObject{{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("sdp"), *sdp}}}});
    }
  });
}

void ScreenWebRTC::sendToSupporter(const QJsonObject& message) {
  sendOn(core_->inputChannel.get(), message);
}

void ScreenWebRTC::sendOnFileChannel(const QJsonObject& message) {
  sendOn(core_->filesChannel.get(), message);
}

void ScreenWebRTC::sendBinaryOnFileChannel(const QByteArray& bytes) {
  if (core_->filesChannel) core_->filesChannel->sendBinary(bytes);
}

quint64 ScreenWebRTC::fileChannelBufferedAmount() const {
  return core_->filesChannel ? core_->filesChannel->bufferedAmount() : 0;
}

qint64 ScreenWebRTC::fileChannelBudgetBps() const {
  return core_->filesChannel ? core_->filesChannel->sendBudgetBps() : 0;
}

void ScreenWebRTC::stop() {
  Core& core = *core_;
  core.stopped = true;
  core.captureControl.stop();

  std::shared_ptr<WebRtcPeerConnection> pc;
  {
    std::lock_guard lock(core.mutex);
    pc = std::move(core.pc);
    core.pc.reset();
  }
  if (pc) pc->close();
  core.channels.clear();
  core.inputChannel.reset();
  core.filesChannel.reset();
  core.videoSource.reset();
}

}  // namespace korventa
