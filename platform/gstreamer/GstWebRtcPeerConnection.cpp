#include "platform/gstreamer/GstWebRtcPeerConnection.h"

#include "platform/MainThread.h"
#include "platform/gstreamer/GstLinkAdaptation.h"
#include "platform/gstreamer/GstLogSilence.h"
#include "platform/gstreamer/GstPlayoutDelayExtension.h"
#include "platform/gstreamer/GstVideoEncoderChain.h"
#include "platform/gstreamer/GstWebRtcDataChannel.h"
#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"
#include "platform/gstreamer/GstWebRtcSdp.h"
#include "platform/gstreamer/GstWebRtcVideoSource.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace korventa {

namespace {

Q_LOGGING_CATEGORY(lcWebRtc, "korventa.webrtc")

// Silence from a peer that was connected, after which it is taken as gone. A connected browser sends
// RTCP reports about once a second.
constexpr gint64 kPeerSilenceMs = 8000;
constexpr auto kWatchInterval = std::chrono::milliseconds(1000);
// How long the pipeline outlives close() while the peer confirms that the data channels closed.
constexpr auto kChannelCloseWait = std::chrono::milliseconds(1000);
// How long an answer waits for the video to be negotiated (without caps it lacks the ssrc lines).
constexpr auto kAnswerCapsWait = std::chrono::milliseconds(2000);

gint64 nowMs() { return g_get_monotonic_time() / 1000; }

WebRtcIceConnectionState toState(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return WebRtcIceConnectionState::fresh;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return WebRtcIceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return WebRtcIceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return WebRtcIceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return WebRtcIceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return WebRtcIceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return WebRtcIceConnectionState::closed;
  }
  return WebRtcIceConnectionState::fresh;
}

GstWebRTCSDPType toGstType(WebRtcSdpType type) {
  switch (type) {
    case WebRtcSdpType::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case WebRtcSdpType::provisionalAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case WebRtcSdpType::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

GstWebRTCSessionDescription* makeDescription(WebRtcSdpType type, const QString& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK) {
    if (message) gst_sdp_message_free(message);
    return nullptr;
  }
  return gst_webrtc_session_description_new(toGstType(type), message);
}

const char* factoryName(GstObject* object) {
  if (!object || !GST_IS_ELEMENT(object)) return "";
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(object));
  return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

// libnice, under webrtcbin, would search the local network for an Internet gateway (UPnP IGD) at every
// gathering and have it open a port on the router to this machine for the session. Nobody asked the
// person for a change to their router, and browsers do no such thing: the agent's candidates are its own
// addresses, what the STUN server sees of them and the TURN relay.
void leaveTheRouterAlone(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
    g_object_set(agent, "upnp", FALSE, nullptr);
  }
  if (agent) g_object_unref(agent);
  g_object_unref(ice);
}

// `replied` false: webrtcbin did not answer (the promise was interrupted or expired). A reply may be
// nullptr even when it did: set-remote-description replies with none when it took the description.
using PromiseReply = std::function<void(bool replied, const GstStructure* reply)>;

// A promise for one of webrtcbin's operations that calls `onReply` once, on the thread that answers it.
GstPromise* promiseCalling(PromiseReply onReply) {
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* pending = static_cast<PromiseReply*>(data);
        const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
        const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
        PromiseReply call = std::move(*pending);
        *pending = nullptr;
        if (call) call(replied, reply);
      },
      new PromiseReply(std::move(onReply)), [](gpointer data) { delete static_cast<PromiseReply*>(data); });
}

// What webrtcbin answered to set-remote-description: nothing when it took the description.
std::optional<WebRtcError> descriptionError(bool replied, const GstStructure* reply) {
  if (!replied) return WebRtcError{WebRtcError::Kind::refused, QStringLiteral("webrtcbin did not reply")};
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* gerror = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &gerror, nullptr);
  WebRtcError error{WebRtcError::Kind::refused,
                    gerror ? QString::fromUtf8(gerror->message).simplified() : QStringLiteral("error")};
  if (gerror) g_error_free(gerror);
  return error;
}

// The answer's text in webrtcbin's reply to create-answer; nullopt when it holds none.
std::optional<QString> answerText(const GstStructure* reply) {
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply && gst_structure_has_field_typed(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  if (!answer) return std::nullopt;
  gchar* sdp = gst_sdp_message_as_text(answer->sdp);
  QString text = QString::fromUtf8(sdp);
  g_free(sdp);
  gst_webrtc_session_description_free(answer);
  return text;
}

}  // namespace

struct GstWebRtcPeerConnection::Core : std::enable_shared_from_this<Core> {
  using Weak = std::weak_ptr<Core>;

  std::mutex mutex;  // never held while calling into GStreamer or the delegate
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<WebRtcPeerDelegate> delegate;
  bool closed = false;

  bool remoteApplied = false;
  std::vector<WebRtcIceCandidate> heldCandidates;  // remote candidates that came before the offer
  QStringList mids;
  std::optional<gstwebrtc::OfferPlan> offerPlan;  // of the offer applied last
  bool mdnsCandidatesNoted = false;  // the one log line about the peer's mDNS names is written
  // The last answer as sent to the offerer, and as webrtcbin is to take it back as local description.
  QString answerForOfferer;
  QString answerForWebrtcbin;

  std::shared_ptr<GstWebRtcVideoSource> video;
  QString trackId;
  QStringList streamIds;
  bool videoChosen = false;
  std::optional<gstwebrtc::VideoChoice> videoChoice;
  GstPad* videoPad = nullptr;
  std::function<void(std::optional<QString>)> pendingAnswer;
  QString offerSdp;  // for the feedback it offers (extension IDs)

  // The sent video and its adaptation to the link.
  std::shared_ptr<GstVideoEncoderChain> chain;
  std::shared_ptr<GstLinkAdaptation> link = GstLinkAdaptation::create();

  std::vector<std::shared_ptr<GstWebRtcDataChannel>> channels;
  std::vector<gulong> handlers;  // on webrtc

  // The watch on the connection's end.
  bool endReported = false;
  bool connectedSeen = false;
  std::shared_ptr<std::atomic<gint64>> lastReceivedMs = std::make_shared<std::atomic<gint64>>(0);
  std::vector<GstElement*> watchedSources;

  static void freeWeak(gpointer data, GClosure* = nullptr) { delete static_cast<Weak*>(data); }
  static std::shared_ptr<Core> from(gpointer data) { return static_cast<Weak*>(data)->lock(); }

  GstElement* webrtcRef() {
    std::lock_guard lock(mutex);
    return (!closed && webrtc) ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr;
  }

  std::shared_ptr<WebRtcPeerDelegate> liveDelegate() {
    std::lock_guard lock(mutex);
    return closed ? nullptr : delegate;
  }

  // The end of the connection as seen by the watch, reported once.
  void reportEnd(WebRtcIceConnectionState state) {
    std::shared_ptr<WebRtcPeerDelegate> target;
    {
      std::lock_guard lock(mutex);
      if (closed || endReported) return;
      endReported = true;
      target = delegate;
    }
    if (target) target->didChangeIceConnectionState(state);
  }

  // The peer's mDNS host names are not resolved (gstwebrtc::hasMdnsAddress says why): one debug line
  // a connection says so.
  void noteMdnsCandidates() {
    {
      std::lock_guard lock(mutex);
      if (mdnsCandidatesNoted) return;
      mdnsCandidatesNoted = true;
    }
    qCDebug(lcWebRtc) << "the supporter's mDNS host candidates are left out; the connection uses the"
                         " addresses its connectivity checks come from";
  }

  void emitCreateAnswer(std::function<void(std::optional<QString>)> completion);
  // Keeps the answer webrtcbin made and turns `text` into the offerer's form of it (the stream's msid,
  // the older data channel form where the offer used it).
  void keepAnswer(QString& text);
  void linkVideo(const gstwebrtc::VideoChoice& choice);
  void flushPendingAnswer();
  void watch();
  void scheduleWatch();
};

// --- signal handlers (library threads) ---------------------------------------------------------

static void onIceCandidate(GstElement*, guint mline, gchar* line, gpointer data) {
  auto core = GstWebRtcPeerConnection::Core::from(data);
  if (!core || !line) return;
  WebRtcIceCandidate candidate;
  candidate.sdp = QString::fromUtf8(line);
  candidate.sdpMLineIndex = int(mline);
  std::shared_ptr<WebRtcPeerDelegate> target;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) return;
    if (int(mline) < core->mids.size() && !core->mids[int(mline)].isEmpty()) candidate.sdpMid = core->mids[int(mline)];
    target = core->delegate;
  }
  if (target) target->didGenerateIceCandidate(candidate);
}

static void onIceConnectionState(GObject* object, GParamSpec*, gpointer data) {
  auto core = GstWebRtcPeerConnection::Core::from(data);
  if (!core) return;
  GstWebRTCICEConnectionState gstState = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(object, "ice-connection-state", &gstState, nullptr);
  const WebRtcIceConnectionState state = toState(gstState);
  if (state == WebRtcIceConnectionState::connected || state == WebRtcIceConnectionState::completed) {
    std::lock_guard lock(core->mutex);
    if (!core->connectedSeen) core->lastReceivedMs->store(nowMs());
    core->connectedSeen = true;
  }
  if (auto target = core->liveDelegate()) target->didChangeIceConnectionState(state);
}

static void onDataChannel(GstElement*, GObject* channel, gpointer data) {
  auto core = GstWebRtcPeerConnection::Core::from(data);
  if (!core || !channel) return;
  auto wrapped = GstWebRtcDataChannel::wrap(channel, [weak = core->weak_from_this()] {
    if (auto core = weak.lock()) core->reportEnd(WebRtcIceConnectionState::closed);
  });
  // What the channels send counts against the link, so the picture keeps its share of it.
  std::weak_ptr<GstLinkAdaptation> link = core->link;
  wrapped->setLinkAccounting(
      [link](qint64 bytes) {
        if (auto l = link.lock()) l->countDataSent(bytes);
      },
      [link]() -> qint64 {
        auto l = link.lock();
        return l ? l->dataBudgetBps() : 0;
      });
  std::shared_ptr<WebRtcPeerDelegate> target;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) return;
    core->channels.push_back(wrapped);
    target = core->delegate;
  }
  if (target) target->didOpenDataChannel(wrapped);
}

// Retransmissions repair what is lost within a round trip or so; older packets would only complete
// frames that are long out of date (after an outage the receiver asks for all of them and then plays
// seconds of old pictures), so while the picture moves the sender keeps them only a short time (the link
// adaptation lengthens it while the screen stands still).
static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (qstrcmp(factoryName(GST_OBJECT(element)), "rtprtxsend") == 0) {
    g_object_set(element, "max-size-time", GstLinkAdaptation::kMovingRetransmissionHistoryMs, "max-size-packets", 0u,
                 nullptr);
  }
}

// webrtcbin places the element returned here right before its RTP session: it sees the transport
// feedback that the session reads from the peer's RTCP.
static GstElement* onRequestAuxSender(GstElement*, GObject*, gpointer data) {
  auto core = GstWebRtcPeerConnection::Core::from(data);
  return core ? core->link->makeFeedbackReader() : nullptr;
}

static void onVideoCaps(GObject*, GParamSpec*, gpointer data) {
  if (auto core = GstWebRtcPeerConnection::Core::from(data)) core->flushPendingAnswer();
}

static void handleBusMessage(GstMessage* message, gpointer data) {
  auto core = GstWebRtcPeerConnection::Core::from(data);
  if (!core) return;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      // A browser that closes its peer connection ends the SCTP association; webrtcbin's ICE state
      // does not change for a minute. Errors of a closed pipeline are not looked at (reportEnd).
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      const QByteArray source = factoryName(GST_MESSAGE_SRC(message));
      const bool sctp = source.startsWith("sctp") ||
                        (error && error->message && QByteArray(error->message).contains("SCTP"));
      if (error) g_error_free(error);
      if (sctp) core->reportEnd(WebRtcIceConnectionState::closed);
      break;
    }
    case GST_MESSAGE_LATENCY: {
      GstElement* pipeline = nullptr;
      {
        std::lock_guard lock(core->mutex);
        if (!core->closed && core->pipeline) pipeline = GST_ELEMENT(gst_object_ref(core->pipeline));
      }
      if (pipeline) {
        postToMain([pipeline] {
          gst_bin_recalculate_latency(GST_BIN(pipeline));
          gst_object_unref(pipeline);
        });
      }
      break;
    }
    default:
      break;
  }
}

// Every message is handled here, on the thread that posts it, and dropped (a dropped message is the
// handler's to release).
static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  handleBusMessage(message, data);
  gst_message_unref(message);
  return GST_BUS_DROP;
}

static GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::shared_ptr<std::atomic<gint64>>*>(data)->get()->store(nowMs());
  return GST_PAD_PROBE_OK;
}

// --- Core --------------------------------------------------------------------------------------

void GstWebRtcPeerConnection::Core::scheduleWatch() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QTimer::singleShot(kWatchInterval, app, [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->watch();
  });
}

// Main thread, once a second until closed: listens to what arrives from the peer.
void GstWebRtcPeerConnection::Core::watch() {
  GstElement* bin = webrtcRef();
  if (!bin) return;  // closed: the watch ends
  // Every receiving ICE element of the connection (they appear with the transports).
  std::vector<GstElement*> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    const char* factory = factoryName(GST_OBJECT(element));
    if (qstrcmp(factory, "nicesrc") == 0) found.push_back(GST_ELEMENT(gst_object_ref(element)));
    if (qstrcmp(factory, "rtprtxsend") == 0) link->setRetransmitter(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  std::shared_ptr<GstWebRtcVideoSource> source;
  {
    std::lock_guard lock(mutex);
    source = video;
  }
  if (source) link->tick(bin, source->lastImageAt());
  gst_object_unref(bin);

  bool silent = false;
  {
    std::lock_guard lock(mutex);
    for (GstElement* element : found) {
      if (std::find(watchedSources.begin(), watchedSources.end(), element) != watchedSources.end() || closed) {
        gst_object_unref(element);
        continue;
      }
      if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          onReceived, new std::shared_ptr<std::atomic<gint64>>(lastReceivedMs),
                          [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<gint64>>*>(data); });
        gst_object_unref(pad);
      }
      watchedSources.push_back(element);
    }
    silent = connectedSeen && !watchedSources.empty() && nowMs() - lastReceivedMs->load() > kPeerSilenceMs;
  }
  if (silent) reportEnd(WebRtcIceConnectionState::failed);
  scheduleWatch();
}

void GstWebRtcPeerConnection::Core::emitCreateAnswer(std::function<void(std::optional<QString>)> completion) {
  GstElement* bin = webrtcRef();
  if (!bin) {
    completion(std::nullopt);
    return;
  }
  GstPromise* promise = promiseCalling([weak = weak_from_this(), completion = std::move(completion)](
                                             bool, const GstStructure* reply) {
    std::optional<QString> text = answerText(reply);
    if (text) {
      if (auto core = weak.lock()) core->keepAnswer(*text);
    }
    if (completion) completion(text);
  });
  g_signal_emit_by_name(bin, "create-answer", nullptr, promise);
  gst_promise_unref(promise);
  gst_object_unref(bin);
}

void GstWebRtcPeerConnection::Core::keepAnswer(QString& text) {
  std::lock_guard lock(mutex);
  if (videoChoice && !streamIds.isEmpty()) {
    text = gstwebrtc::withMediaStreamId(text, videoChoice->mid, streamIds.first(), trackId);
  }
  answerForWebrtcbin = text;
  if (offerPlan) text = gstwebrtc::answerInOfferersForm(text, *offerPlan);
  answerForOfferer = text;
}

void GstWebRtcPeerConnection::Core::flushPendingAnswer() {
  std::function<void(std::optional<QString>)> completion;
  {
    std::lock_guard lock(mutex);
    completion = std::move(pendingAnswer);
    pendingAnswer = nullptr;
  }
  if (completion) emitCreateAnswer(std::move(completion));
}

namespace {

// What the encoder chain sends for the chosen video line of `offer`: its codec and payload type, the
// extensions the offer numbers, at `fullSize`.
GstVideoEncoderChain::Options encoderOptions(const gstwebrtc::VideoChoice& choice, const QString& offer, QSize fullSize) {
  GstVideoEncoderChain::Options options;
  options.codec = choice.codec;
  options.payloadType = choice.payloadType;
  options.fullSize = fullSize;
  options.transportCcExtensionId =
      gstwebrtc::extensionId(offer, choice.mlineIndex, QLatin1String(gstwebrtc::kTransportCcUri));
  options.playoutDelayExtensionId =
      gstwebrtc::extensionId(offer, choice.mlineIndex, QLatin1String(GstPlayoutDelayExtension::kUri));
  return options;
}

// webrtcbin's sink pad for the media line, with the stream's msid and the transceiver set to send only
// with `preferences` (codec-preferences caps) and retransmission; nullptr when webrtcbin gives none. The
// caller owns the pad's request reference.
GstPad* requestVideoPad(GstElement* webrtc, int mlineIndex, const QString& msid, const QByteArray& preferences) {
  GstPadTemplate* padTemplate = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
  const QByteArray padName = "sink_" + QByteArray::number(mlineIndex);
  GstPad* pad = gst_element_request_pad(webrtc, padTemplate, padName.constData(), nullptr);
  if (!pad) return nullptr;
  if (!msid.isEmpty() && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid")) {
    g_object_set(pad, "msid", msid.toUtf8().constData(), nullptr);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    GstCaps* caps = gst_caps_from_string(preferences.constData());
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                 "do-nack", TRUE, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(transceiver);
  }
  return pad;
}

}  // namespace

// Binds the encoder chain to the offer's video line: the pad sink_<index> is that line's, its
// transceiver sends only, with the offer's payload type, retransmission (NACK/RTX), keyframes on
// PLI/FIR and transport-wide congestion control feedback with the offer's extension ID.
void GstWebRtcPeerConnection::Core::linkVideo(const gstwebrtc::VideoChoice& choice) {
  GstElement* bin = webrtcRef();
  if (!bin) return;
  std::shared_ptr<GstWebRtcVideoSource> source;
  QString msid;
  QString offer;
  GstElement* pipe = nullptr;
  {
    std::lock_guard lock(mutex);
    source = video;
    msid = streamIds.isEmpty() ? QString() : streamIds.first();
    offer = offerSdp;
    pipe = GST_ELEMENT(gst_object_ref(pipeline));
  }
  const GstVideoEncoderChain::Options options = encoderOptions(choice, offer, source->outputSize());
  gst_bin_add(GST_BIN(pipe), source->appsrc());
  std::shared_ptr<GstVideoEncoderChain> encoderChain = GstVideoEncoderChain::create(pipe, source->appsrc(), options);
  if (!encoderChain) {
    gst_bin_remove(GST_BIN(pipe), source->appsrc());
    gst_object_unref(pipe);
    gst_object_unref(bin);
    return;
  }
  source->setSizeFilter(encoderChain->sizeFilter());
  source->setBeforeRepeat([weak = std::weak_ptr<GstLinkAdaptation>(link)] {
    if (auto adaptation = weak.lock()) adaptation->beforeRepeat();
  });

  const QByteArray preferences = gstwebrtc::codecPreferences(choice.codec, choice.payloadType,
                                                             options.transportCcExtensionId,
                                                             options.playoutDelayExtensionId);
  GstPad* pad = requestVideoPad(bin, choice.mlineIndex, msid, preferences);
  bool linked = false;
  if (pad) {
    // Answers wait for the video's caps; the handler goes with the pad.
    g_signal_connect_data(pad, "notify::caps", G_CALLBACK(onVideoCaps), new Weak(weak_from_this()),
                          Core::freeWeak, GConnectFlags(0));
    GstPad* chainSource = encoderChain->sourcePad();
    linked = gst_pad_link(chainSource, pad) == GST_PAD_LINK_OK;
    gst_object_unref(chainSource);
  }
  encoderChain->syncStates();
  gst_element_sync_state_with_parent(source->appsrc());
  link->setChain(encoderChain);
  // The sent size at 100 % can change while the session runs (another display, the full resolution):
  // the chain's scale step and the link's frame-rate plan go with it.
  link->setFullSize(options.fullSize);
  source->setSizeFollower([weak = std::weak_ptr<GstLinkAdaptation>(link)](QSize size) {
    if (auto adaptation = weak.lock()) adaptation->setFullSize(size);
  });
  {
    std::lock_guard lock(mutex);
    videoPad = pad;  // owns the request's reference
    chain = encoderChain;
  }
  if (linked) source->setFlowing(true);
  gst_object_unref(pipe);
  gst_object_unref(bin);
}

// --- GstWebRtcPeerConnection -------------------------------------------------------------------

GstWebRtcPeerConnection::GstWebRtcPeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<GstWebRtcPeerConnection> GstWebRtcPeerConnection::create(
    const WebRtcConfiguration& configuration, std::shared_ptr<WebRtcPeerDelegate> delegate) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (pipeline) gst_object_unref(pipeline);
    if (webrtc) gst_object_unref(gst_object_ref_sink(webrtc));
    return nullptr;
  }
  gst_object_ref_sink(pipeline);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  leaveTheRouterAlone(webrtc);
  // webrtcbin takes one STUN server and any number of TURN servers.
  bool haveStun = false;
  for (const WebRtcIceServer& server : configuration.iceServers) {
    for (const QString& url : server.urls) {
      if (std::optional<QString> stun = gstwebrtc::gstStunUrl(url)) {
        if (!haveStun) g_object_set(webrtc, "stun-server", stun->toUtf8().constData(), nullptr);
        haveStun = true;
      } else if (std::optional<QString> turn = gstwebrtc::gstTurnUrl(url, server.username, server.credential)) {
        // The URI holds the relay's user name and password: nothing may log it.
        const GstLogSilence silence({"webrtcbin", "webrtcnice", "webrtcice", "GST_URI"});
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn->toUtf8().constData(), &added);
      }
    }
  }
  if (!configuration.localAddresses.isEmpty()) {
    GObject* agent = nullptr;
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    if (agent && g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(agent))) {
      for (const QString& address : configuration.localAddresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(agent, "add-local-ip-address", address.toUtf8().constData(), &added);
      }
    }
    if (agent) g_object_unref(agent);
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);

  auto core = std::make_shared<Core>();
  core->pipeline = pipeline;
  core->webrtc = GST_ELEMENT(gst_object_ref(webrtc));
  core->delegate = std::move(delegate);
  auto connect = [&](const char* signal, GCallback callback) {
    core->handlers.push_back(g_signal_connect_data(webrtc, signal, callback, new Core::Weak(core), Core::freeWeak,
                                                   GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
  connect("notify::ice-connection-state", G_CALLBACK(onIceConnectionState));
  connect("on-data-channel", G_CALLBACK(onDataChannel));
  connect("request-aux-sender", G_CALLBACK(onRequestAuxSender));
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), nullptr);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, new Core::Weak(core), [](gpointer data) { Core::freeWeak(data); });
  gst_object_unref(bus);

  auto connection = std::shared_ptr<GstWebRtcPeerConnection>(new GstWebRtcPeerConnection(core));
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    connection->close();
    return nullptr;
  }
  core->scheduleWatch();
  return connection;
}

GstWebRtcPeerConnection::~GstWebRtcPeerConnection() { close(); }

void GstWebRtcPeerConnection::addVideoTrack(std::shared_ptr<WebRtcVideoSource> source, const QString& trackId,
                                            const QStringList& streamIds) {
  auto gstSource = std::dynamic_pointer_cast<GstWebRtcVideoSource>(source);
  if (!gstSource) return;
  std::lock_guard lock(core_->mutex);
  if (core_->closed || core_->video) return;  // one video track
  core_->video = std::move(gstSource);
  core_->trackId = trackId;
  core_->streamIds = streamIds;
}

void GstWebRtcPeerConnection::setRemoteDescription(WebRtcSdpType type, const QString& sdp,
                                                   std::function<void(std::optional<WebRtcError> error)> completion) {
  auto refuse = [&](WebRtcError::Kind kind, const QString& detail) {
    if (completion) completion(WebRtcError{kind, detail});
  };
  // An offer is mended into the form webrtcbin takes, or refused before webrtcbin sees it.
  std::optional<gstwebrtc::OfferPlan> plan;
  if (type == WebRtcSdpType::offer) {
    plan = gstwebrtc::planOffer(sdp);
    if (plan->problem == gstwebrtc::OfferProblem::unsupportedVideo) {
      return refuse(WebRtcError::Kind::unsupportedVideo, plan->problemDetail);
    }
    if (plan->problem != gstwebrtc::OfferProblem::none) return refuse(WebRtcError::Kind::refused, plan->problemDetail);
  }
  GstElement* bin = core_->webrtcRef();
  if (!bin) return refuse(WebRtcError::Kind::refused, QStringLiteral("the connection is closed"));
  GstWebRTCSessionDescription* description = makeDescription(type, plan ? plan->sdp : sdp);
  if (!description) {
    gst_object_unref(bin);
    return refuse(WebRtcError::Kind::refused, QStringLiteral("unreadable session description"));
  }
  std::optional<gstwebrtc::VideoChoice> choice;
  if (plan) {
    // An offer without a BUNDLE group is answered without one: every line on its own transport.
    g_object_set(bin, "bundle-policy",
                 plan->bundled ? GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE : GST_WEBRTC_BUNDLE_POLICY_NONE, nullptr);
    if (plan->mdnsCandidates > 0) core_->noteMdnsCandidates();
    std::lock_guard lock(core_->mutex);
    core_->mids = plan->mids;
    core_->offerSdp = sdp;
    if (core_->video && !core_->videoChosen) {
      core_->videoChosen = true;
      choice = plan->video;
      core_->videoChoice = choice;
    }
    core_->offerPlan = std::move(plan);
  }

  GstPromise* promise = promiseCalling([completion = std::move(completion)](bool replied, const GstStructure* reply) {
    if (completion) completion(descriptionError(replied, reply));
  });
  g_signal_emit_by_name(bin, "set-remote-description", description, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(description);

  if (choice) core_->linkVideo(*choice);

  // webrtcbin runs its operations in order: candidates held back until now follow the description.
  std::vector<WebRtcIceCandidate> held;
  {
    std::lock_guard lock(core_->mutex);
    core_->remoteApplied = true;
    held.swap(core_->heldCandidates);
  }
  for (const WebRtcIceCandidate& candidate : held) addIceCandidate(candidate);
  gst_object_unref(bin);
}

void GstWebRtcPeerConnection::createAnswer(std::function<void(std::optional<QString> sdp)> completion) {
  bool waitForCaps = false;
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->closed && core_->videoPad) {
      pad = GST_PAD(gst_object_ref(core_->videoPad));
      core_->pendingAnswer = std::move(completion);
      waitForCaps = true;
    }
  }
  if (!waitForCaps) {
    core_->emitCreateAnswer(std::move(completion));
    return;
  }
  // The answer carries the video's ssrc only once the video has caps: wait for them (notify::caps),
  // but not for ever.
  const bool hasCaps = gst_pad_has_current_caps(pad);
  gst_object_unref(pad);
  if (hasCaps) {
    core_->flushPendingAnswer();
    return;
  }
  postToMain([weak = core_->weak_from_this()] {
    QTimer::singleShot(kAnswerCapsWait, QCoreApplication::instance(), [weak] {
      if (auto core = weak.lock()) core->flushPendingAnswer();
    });
  });
}

void GstWebRtcPeerConnection::setLocalDescription(WebRtcSdpType type, const QString& sdp) {
  GstElement* bin = core_->webrtcRef();
  if (!bin) return;
  QString local = sdp;
  {
    // The answer as sent may be in the offerer's older form: webrtcbin takes back its own.
    std::lock_guard lock(core_->mutex);
    if (type == WebRtcSdpType::answer && sdp == core_->answerForOfferer) local = core_->answerForWebrtcbin;
  }
  if (GstWebRTCSessionDescription* description = makeDescription(type, local)) {
    g_signal_emit_by_name(bin, "set-local-description", description, nullptr);
    gst_webrtc_session_description_free(description);
  }
  gst_object_unref(bin);
}

void GstWebRtcPeerConnection::addIceCandidate(const WebRtcIceCandidate& candidate) {
  // An empty line only marks the end of the peer's candidates; webrtcbin needs no mark.
  if (candidate.sdp.trimmed().isEmpty() || candidate.sdpMLineIndex < 0) return;
  if (gstwebrtc::hasMdnsAddress(candidate.sdp)) {
    core_->noteMdnsCandidates();
    return;
  }
  std::optional<int> mline = candidate.sdpMLineIndex;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    if (!core_->remoteApplied) {
      core_->heldCandidates.push_back(candidate);
      return;
    }
    // Its mid decides the line; a line bundled onto another has no transport of its own (a peer that
    // gathered for each line before bundling was settled sends such candidates).
    if (core_->offerPlan) mline = gstwebrtc::candidateMediaLine(*core_->offerPlan, candidate.sdpMLineIndex, candidate.sdpMid);
  }
  if (!mline) return;
  GstElement* bin = core_->webrtcRef();
  if (!bin) return;
  g_signal_emit_by_name(bin, "add-ice-candidate", guint(*mline), candidate.sdp.toUtf8().constData());
  gst_object_unref(bin);
}

namespace {

// What a closed connection still has to let go of. The data channels are closed first and the pipeline
// is stopped once the peer has confirmed that (or after kChannelCloseWait): stopping it at once would
// cut the channels' close off, and the browser would only notice its ICE checks failing seconds later.
struct Teardown {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstPad* videoPad = nullptr;
  std::shared_ptr<GstWebRtcVideoSource> video;
  std::vector<std::shared_ptr<GstWebRtcDataChannel>> channels;
  std::vector<GstElement*> watched;
  std::vector<gulong> handlers;
  std::function<void(std::optional<QString>)> pendingAnswer;
  std::shared_ptr<GstLinkAdaptation> link;
  std::shared_ptr<GstVideoEncoderChain> chain;
  std::chrono::steady_clock::time_point deadline;

  bool channelsClosed() const {
    for (const auto& channel : channels) {
      if (!channel->isClosed()) return false;
    }
    return true;
  }

  void finish() {
    if (video) {
      video->setFlowing(false);
      video->setSizeFollower(nullptr);
      video->setSizeFilter(nullptr);
    }
    if (webrtc) {
      for (gulong id : handlers) g_signal_handler_disconnect(webrtc, id);
    }
    if (link) link->stop();
    // The bus handler stays and drops what still comes.
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    chain.reset();
    channels.clear();
    if (videoPad) {
      if (webrtc) gst_element_release_request_pad(webrtc, videoPad);
      gst_object_unref(videoPad);
    }
    for (GstElement* element : watched) gst_object_unref(element);
    if (webrtc) gst_object_unref(webrtc);
    if (video && pipeline) gst_bin_remove(GST_BIN(pipeline), video->appsrc());
    if (pipeline) gst_object_unref(pipeline);
    auto completion = std::move(pendingAnswer);
    if (completion) completion(std::nullopt);
  }

  // Main thread: checks every few milliseconds until the channels are closed or the wait is over.
  static void finishWhenClosed(std::shared_ptr<Teardown> teardown) {
    if (teardown->channelsClosed() || std::chrono::steady_clock::now() >= teardown->deadline) {
      teardown->finish();
      return;
    }
    QTimer::singleShot(std::chrono::milliseconds(5), QCoreApplication::instance(),
                       [teardown] { finishWhenClosed(teardown); });
  }
};

}  // namespace

void GstWebRtcPeerConnection::close() {
  auto teardown = std::make_shared<Teardown>();
  bool peerGone = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    core_->closed = true;
    std::swap(teardown->pipeline, core_->pipeline);
    std::swap(teardown->webrtc, core_->webrtc);
    std::swap(teardown->videoPad, core_->videoPad);
    teardown->video.swap(core_->video);
    teardown->channels.swap(core_->channels);
    teardown->watched.swap(core_->watchedSources);
    teardown->handlers.swap(core_->handlers);
    teardown->pendingAnswer.swap(core_->pendingAnswer);
    teardown->link = core_->link;
    teardown->chain.swap(core_->chain);
    peerGone = core_->endReported;
  }
  // No frame goes out any more, and the channels report nothing more.
  if (teardown->video) teardown->video->setFlowing(false);
  for (const auto& channel : teardown->channels) {
    channel->detach();
    channel->close();
  }
  if (peerGone || teardown->channels.empty() || !QCoreApplication::instance()) {
    teardown->finish();
    return;
  }
  teardown->deadline = std::chrono::steady_clock::now() + kChannelCloseWait;
  postToMain([teardown] { Teardown::finishWhenClosed(teardown); });
}

}  // namespace korventa
