#include "screen/ScreenWebRTC.h"

#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/MainThread.h"
#include "platform/ScreenCapture.h"
#include "platform/WebRtc.h"
#include "screen/CaptureGeometry.h"
#include "screen/ChannelRouting.h"
#include "screen/DataChannelLabels.h"
#include "screen/DisplaySelection.h"
#include "screen/RemoteSignal.h"
#include "stream/StreamAdaptationPolicy.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QMetaObject>
#include <QSizeF>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

namespace korventa {

namespace {

// Rows of a band of a captured image (plus the overlap with its neighbours): 128 rows of a 2560-pixel
// display are 1.3 MB.
constexpr int kCaptureBandRows = 128;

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

// Whether two capture areas cover the same pixels (names aside).
bool sameArea(const std::optional<CaptureDisplay>& a, const std::optional<CaptureDisplay>& b) {
  if (!a || !b) return !a && !b;
  return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

bool isClosingState(WebRtcIceConnectionState state) {
  return state == WebRtcIceConnectionState::failed || state == WebRtcIceConnectionState::disconnected ||
         state == WebRtcIceConnectionState::closed;
}

}  // namespace

struct ScreenWebRTC::Core {
  std::shared_ptr<RemoteInputInjector> injector;
  std::function<WebRtcFactory&()> factory;

  // Main thread only.
  std::unique_ptr<ScreenCapture> capture;  // the capture service, until stop() hands it to its stop task
  bool captureRunning = false;             // a started capture that nobody has stopped yet
  bool started = false;
  bool stopped = false;
  bool failed = false;  // onFailed was called: a session fails once
  DisplaySelection displays;   // what the desktop has and which of it is shown
  QSize displaySize;           // of the shown area, as the capture last told it
  bool fullResolution = false;  // the supporter asked for the shown area at its own size
  int captureGeneration = 0;   // counts capture starts: images of an earlier one are dropped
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
      core->inputChannel = channel;
      channel->setOnMessage([weak](const QByteArray& bytes) {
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
      if (!core->displays.displays().empty()) {
        channel->send(QJsonDocument(announcement(*core)).toJson(QJsonDocument::Compact));
      }
      if (core->owner->onChannelOpen) core->owner->onChannelOpen();
    });
  }

 private:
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
        setFullResolution(core, full->on);
      } else if (const auto* choice = std::get_if<channelrouting::DisplayChoice>(&message)) {
        selectDisplay(core, choice->message);  // the display choice is this component's own
      } else if (const auto* other = std::get_if<channelrouting::SupporterMessage>(&message)) {
        if (core->owner->onSupporterMessage) core->owner->onSupporterMessage(other->message);
      }
    });
  }

  std::weak_ptr<Core> core_;
};

ScreenWebRTC::ScreenWebRTC(std::shared_ptr<RemoteInputInjector> injector,
                           std::function<WebRtcFactory&()> factory, std::unique_ptr<ScreenCapture> capture)
    : core_(std::make_shared<Core>()) {
  core_->injector = std::move(injector);
  core_->factory = std::move(factory);
  core_->capture = std::move(capture);
  core_->owner = this;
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
    if (auto core = weak.lock()) startCapture(core);
  });
}

// Main thread: the offer cannot be answered. One log line (no SDP, no credentials) and one report.
void ScreenWebRTC::refuseOffer(const std::shared_ptr<Core>& core, const WebRtcError& error) {
  if (core->stopped || core->failed || !core->owner) return;
  core->failed = true;
  qWarning().noquote() << QStringLiteral("Angebot des Supporters nicht beantwortet: ") + error.detail.simplified().left(200);
  if (core->owner->onFailed) core->owner->onFailed(refusalFailure(error.kind));
}

void ScreenWebRTC::applyDisplaySize(Core& core, QSize displaySize) {
  if (displaySize.isEmpty()) return;
  core.displaySize = displaySize;
  core.injector->setScreenSize(QSizeF(displaySize));
  if (core.videoSource) core.videoSource->setOutputSize(sentSize(core));
}

QSize ScreenWebRTC::sentSize(const Core& core) {
  return captureSize(core.displaySize, core.fullResolution ? kMaxFullResolutionWidth : kMaxSentWidth);
}

void ScreenWebRTC::setFullResolution(const std::shared_ptr<Core>& core, bool on) {
  if (core->fullResolution == on) return;
  core->fullResolution = on;
  if (core->videoSource && !core->displaySize.isEmpty()) core->videoSource->setOutputSize(sentSize(*core));
  announceDisplays(*core);
}

QJsonObject ScreenWebRTC::announcement(const Core& core) {
  QJsonObject message = core.displays.announcement();
  message.insert(QStringLiteral("fullResolution"), core.fullResolution);
  return message;
}

void ScreenWebRTC::startCapture(const std::shared_ptr<Core>& core) {
  // A start that comes after stop() (or after the component is gone) does not begin at all.
  if (core->stopped || !core->owner || !core->capture || core->captureRunning) return;
  QString error;
  const std::vector<CaptureDisplay> listed = core->capture->displays(&error);
  if (listed.empty()) {
    if (!error.isEmpty()) qWarning().noquote() << QStringLiteral("Capture-Fehler: ") + error;
    return;
  }
  core->displays.setDisplays(listed);
  // A desktop that asks the person first knows the display only later, and may refuse or end the sharing.
  std::weak_ptr<Core> weakCore = core;
  core->capture->onDisplaySize = [weakCore](QSize size) {
    if (auto core = weakCore.lock(); core && !core->stopped) learnDisplaySize(core, size);
  };
  core->capture->onFailed = [weakCore](CaptureFailure failure) {
    auto core = weakCore.lock();
    if (core && !core->stopped && core->owner && core->owner->onFailed) core->owner->onFailed(sharingFailure(failure));
  };
  core->capture->onDisplaysChanged = [weakCore] {
    if (auto core = weakCore.lock(); core && !core->stopped && core->owner) refreshDisplays(core);
  };
  beginCapture(core);
  announceDisplays(*core);  // a channel that opened before the list was known learns it now
}

// Starts the capture of the shown area; the injector and the sent size follow it.
void ScreenWebRTC::beginCapture(const std::shared_ptr<Core>& core) {
  const std::optional<CaptureDisplay> area = core->displays.shownArea();
  if (!area) return;
  applyDisplaySize(*core, QSize(area->width, area->height));
  if (area->width > 0 && area->height > 0) core->injector->setScreenOrigin(QPointF(core->capture->pointerOrigin(*area)));

  CaptureSettings settings;
  settings.maxFramesPerSecond = 30;
  // The video source converts each image as it arrives and lets it go at once, so one buffer is enough;
  // a capture that can hands the image out in bands, so that the buffer is a band and not the whole
  // display in shared memory (1.5 MB instead of 14 MB at 2560x1440).
  settings.inFlight = 1;
  settings.bandRows = kCaptureBandRows;
  settings.bandOverlap =
      captureBandOverlap(QSize(area->width, area->height), std::end(StreamAdaptationPolicy::kScaleSteps)[-1]);
  settings.drawPointer = true;
  const int generation = ++core->captureGeneration;
  std::weak_ptr<Core> weak = core;
  QString error;
  const bool started = core->capture->start(
      *area, settings,
      [weak, generation](CapturedImage image) {
        // Capture thread: the image only travels to the main thread, which feeds it in while running.
        postToMain([weak, generation, image = std::move(image)] {
          auto core = weak.lock();
          if (core && core->owner && core->videoSource && core->captureGeneration == generation) {
            core->videoSource->pushFrame(image);
            if (image.lastBand && core->videoSource->wantsWholeImage()) core->capture->sendWholeImageNext();
          }
        });
      },
      &error);
  if (!started) {
    qWarning().noquote() << QStringLiteral("Capture-Fehler: ") + error;
    return;
  }
  core->captureRunning = true;
}

// Captures the shown area again after the choice or the desktop changed it (the sent size follows, and
// the encoder starts the new picture with a keyframe).
void ScreenWebRTC::restartCapture(const std::shared_ptr<Core>& core) {
  if (core->stopped || !core->capture) return;
  if (core->captureRunning) core->capture->stop();
  core->captureRunning = false;
  beginCapture(core);
}

void ScreenWebRTC::announceDisplays(Core& core) {
  if (core.owner && !core.displays.displays().empty()) core.owner->sendToSupporter(announcement(core));
}

void ScreenWebRTC::selectDisplay(const std::shared_ptr<Core>& core, const QJsonObject& message) {
  const std::optional<QString> id = DisplaySelection::decodeSelect(message);
  if (!id || *id == core->displays.current()) return;
  const std::optional<CaptureDisplay> before = core->displays.shownArea();
  if (!core->displays.select(*id)) return;
  if (!sameArea(before, core->displays.shownArea())) restartCapture(core);
  announceDisplays(*core);
}

void ScreenWebRTC::refreshDisplays(const std::shared_ptr<Core>& core) {
  QString error;
  const std::vector<CaptureDisplay> listed = core->capture ? core->capture->displays(&error) : std::vector<CaptureDisplay>{};
  if (listed.empty() || listed == core->displays.displays()) return;
  const std::optional<CaptureDisplay> before = core->displays.shownArea();
  core->displays.setDisplays(listed);
  const std::optional<CaptureDisplay> shown = core->displays.shownArea();
  if (!sameArea(before, shown)) {
    restartCapture(core);
  } else if (shown && shown->width > 0 && shown->height > 0) {
    // Where the poster's coordinates begin may have moved with the others (wlroots: the layout's corner).
    core->injector->setScreenOrigin(QPointF(core->capture->pointerOrigin(*shown)));
  }
  announceDisplays(*core);
}

// A desktop that asked the person first: its one display now has a size.
void ScreenWebRTC::learnDisplaySize(const std::shared_ptr<Core>& core, QSize size) {
  applyDisplaySize(*core, size);
  std::vector<CaptureDisplay> listed = core->displays.displays();
  if (listed.size() != 1 || size.isEmpty()) return;
  listed.front().width = size.width();
  listed.front().height = size.height();
  core->displays.setDisplays(listed);
  announceDisplays(*core);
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
  if (core_->inputChannel) core_->inputChannel->send(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

void ScreenWebRTC::sendOnFileChannel(const QJsonObject& message) {
  if (core_->filesChannel) core_->filesChannel->send(QJsonDocument(message).toJson(QJsonDocument::Compact));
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
  // The running capture is stopped from the main queue; stop() does not wait for it.
  if (core.captureRunning && core.capture) {
    std::shared_ptr<ScreenCapture> running(std::move(core.capture));
    postToMain([running] { running->stop(); });
  }
  core.captureRunning = false;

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
