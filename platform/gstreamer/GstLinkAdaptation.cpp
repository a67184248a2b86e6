/*
 * Turns what the receiver reports about the link into encoder settings, a retransmission history
 * length and a playout delay. Pad probes, a session signal and a statistics promise bring the
 * reports in; each holds only a weak pointer and ends in a method that takes mutex_, feeds the
 * estimator and calls applyLocked(), which runs the policy and passes changed settings to the
 * chain. Requests for lost packets are filtered on their way to the retransmitter and may become a
 * keyframe request instead. tick() drives whatever depends on time. After stop() the object stays
 * stopped and late callbacks change nothing.
 */
#include "platform/gstreamer/GstLinkAdaptation.h"

#include "platform/gstreamer/GstVideoEncoderChain.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gst/rtp/rtp.h>

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace korventa {

namespace {

// No new image from the capture for this long: the screen stands still.
constexpr auto kStillAfter = std::chrono::milliseconds(1500);
// This pair of packet type and format selects the feedback that can carry a REMB; other
// applications may use it too, so rembBitrate() still checks the tag.
constexpr guint kPayloadSpecificFeedback = 206;
constexpr guint kApplicationLayerFeedback = 15;

// GLib counts in microseconds. The times given to the estimator, policy and throttle as "now" come
// from here, so they can be compared with each other; lastImage is on steady_clock and is compared
// only with that.
std::int64_t monotonicMs() { return g_get_monotonic_time() / 1000; }

bool traceEnabled() {
  // Read once, at the first call: setting the variable later in the process has no effect.
  static const bool enabled = qEnvironmentVariableIsSet("KORVENTA_TRACE_LINK");
  return enabled;
}

using Weak = std::weak_ptr<GstLinkAdaptation>;
// Each probe, signal or promise gets a Weak of its own on the heap, and GLib calls this when that
// registration goes away. The second form exists because a closure's destroy function takes one
// more argument.
void freeWeak(gpointer data) { delete static_cast<Weak*>(data); }
void freeWeakClosure(gpointer data, GClosure*) { freeWeak(data); }

}  // namespace

// The constructor is private so that a shared_ptr always owns the object: weak_from_this(), which
// the callbacks are built on, would give an empty pointer otherwise. make_shared cannot reach a
// private constructor, hence the plain new.
std::shared_ptr<GstLinkAdaptation> GstLinkAdaptation::create(BandwidthEstimator::Settings estimator,
                                                              StreamAdaptationPolicy::Settings policy) {
  return std::shared_ptr<GstLinkAdaptation>(new GstLinkAdaptation(estimator, policy));
}

GstLinkAdaptation::GstLinkAdaptation(BandwidthEstimator::Settings estimator, StreamAdaptationPolicy::Settings policy)
    : estimator_(estimator), policy_(policy) {}

GstLinkAdaptation::~GstLinkAdaptation() { stop(); }

// Takes the session and the retransmitter out of the members under the lock and lets go of them
// after it. A second call, such as the destructor's after an explicit stop(), finds only nulls and
// releases nothing.
void GstLinkAdaptation::stop() {
  GObject* session = nullptr;
  gulong handler = 0;
  RetransmitterWatch retransmitter;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked step that empties the members, so a callback that gets the mutex
    // afterwards sees the flag and returns before using them.
    stopped_ = true;
    chain_.reset();
    std::swap(session, session_);
    std::swap(handler, sessionHandler_);
    std::swap(retransmitter, retransmitter_);
  }
  // Done without mutex_, because the handlers and probes being removed lock it themselves.
  if (session) {
    if (handler) g_signal_handler_disconnect(session, handler);
    g_object_unref(session);
  }
  release(retransmitter);
}

// Gives back the three references that watchRetransmitter() took. The probe goes before its pad's
// reference, while the pad is certain to exist; an empty watch passes through without effect.
void GstLinkAdaptation::release(RetransmitterWatch watch) {
  for (auto [pad, probe] : {std::pair{watch.source, watch.requestProbe}, std::pair{watch.sink, watch.sentProbe}}) {
    if (!pad) continue;
    if (probe) gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
  }
  if (watch.element) gst_object_unref(watch.element);
}

// Runs for each packet entering the retransmitter. It takes sentMutex_ alone, so the streaming
// thread does not wait while mutex_ is held for an estimate or a statistics update. A buffer that
// cannot be mapped as RTP is left out of the record.
void GstLinkAdaptation::recordSent(GstBuffer* packet) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return;
  const guint16 seqnum = gst_rtp_buffer_get_seq(&rtp);
  const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  std::lock_guard lock(sentMutex_);
  sent_.record(seqnum, timestamp);
}

void GstLinkAdaptation::setRetransmitter(GstElement* rtprtxsend) {
  RetransmitterWatch previous;
  {
    std::lock_guard lock(mutex_);
    // The same element again must not be watched twice: its packets would be recorded and its
    // requests throttled two times over.
    if (stopped_ || !rtprtxsend || rtprtxsend == retransmitter_.element) return;
    previous = std::exchange(retransmitter_, watchRetransmitter(rtprtxsend));
    // setHistoryLocked() writes only when the length changes, so a new element has to be given the
    // current one here. Zero packets means no limit by count, which leaves time as the only bound.
    g_object_set(retransmitter_.element, "max-size-time", historyMs_, "max-size-packets", 0u, nullptr);
  }
  release(previous);
}

// Records packets as they enter at the sink pad and filters requests as they come up through the
// source pad. The element and both pads are returned with a reference each, for release() to drop.
GstLinkAdaptation::RetransmitterWatch GstLinkAdaptation::watchRetransmitter(GstElement* rtprtxsend) {
  RetransmitterWatch watch;
  watch.element = GST_ELEMENT(gst_object_ref(rtprtxsend));
  watch.sink = gst_element_get_static_pad(rtprtxsend, "sink");
  watch.source = gst_element_get_static_pad(rtprtxsend, "src");
  if (watch.sink) {
    watch.sentProbe = gst_pad_add_probe(
        watch.sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          // A strong pointer as probe data would make a cycle, since this object holds the pad and
          // the pad holds the data. The lock also keeps the object alive for the length of the
          // callback.
          auto self = static_cast<Weak*>(data)->lock();
          if (!self) return GST_PAD_PROBE_OK;
          // A payloader may push many packets as one list, and each needs its own entry; an
          // unrecorded packet would later look as if the history had let it go.
          if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) self->recordSent(gst_buffer_list_get(list, i));
          } else {
            self->recordSent(GST_PAD_PROBE_INFO_BUFFER(info));
          }
          return GST_PAD_PROBE_OK;
        },
        new Weak(weak_from_this()), freeWeak);
  }
  if (watch.source) {
    watch.requestProbe = gst_pad_add_probe(
        watch.source, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
          const GstStructure* request = gst_event_get_structure(event);
          if (!request || !gst_structure_has_name(request, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
          auto self = static_cast<Weak*>(data)->lock();
          // Dropping the event here means rtprtxsend never sees the request. Once this object is
          // gone, requests pass unfiltered.
          return self && !self->allowRetransmission(request) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        new Weak(weak_from_this()), freeWeak);
  }
  return watch;
}

// Three outcomes: a packet gone from the history turns into a keyframe request and the event is
// dropped; a packet whose last copy may still be queued is held back by the throttle; the rest go
// on. A request without readable numbers, or one after stop(), passes unchanged.
bool GstLinkAdaptation::allowRetransmission(const GstStructure* request) {
  guint seqnum = 0;
  guint ssrc = 0;
  if (!gst_structure_get_uint(request, "seqnum", &seqnum) || !gst_structure_get_uint(request, "ssrc", &ssrc)) {
    return true;
  }
  std::shared_ptr<GstVideoEncoderChain> keyframeFrom;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return true;
    if (!needsKeyframeLocked(std::uint16_t(seqnum))) {
      // Only the queue's part: on a short queue a receiver's early second request gets a spare copy,
      // which at random loss repairs the copies that were lost (holding those for a round trip as well
      // froze the picture more often: bench/results/2026-12-30-link.md).
      return throttle_.allow(ssrc, std::uint16_t(seqnum), monotonicMs(), estimator_.queueingDelayMs().value_or(0));
    }
    // The copied pointer keeps the chain alive after the lock is released, even if stop() or
    // setChain() replaces it meanwhile.
    keyframeFrom = chain_;
    ++unrepairable_;
  }
  // Outside the lock: the request travels up to the encoder.
  if (keyframeFrom) keyframeFrom->requestKeyframe();
  return false;
}

// Takes sentMutex_ while mutex_ is held. Code that needs both must keep this order, or it can
// deadlock with this method.
bool GstLinkAdaptation::needsKeyframeLocked(std::uint16_t seqnum) {
  std::lock_guard sentLock(sentMutex_);
  // The history length is in milliseconds and the video's RTP clock runs at 90 kHz, so 600 ms is
  // 54000 ticks.
  if (sent_.holds(seqnum, historyMs_ * 90)) return false;
  // One keyframe for all the packets lost up to now; the receiver asks for them until it arrives.
  if (keyframeAskedAfter_ && !SentPacketHistory::before(*keyframeAskedAfter_, seqnum)) return false;
  // Marks the newest packet sent so far. If that is 500, a later request for a lost 480 asks for
  // no further keyframe, while one for 501, once it is gone too, does.
  keyframeAskedAfter_ = sent_.newestSeqnum();
  return true;
}

// Lengthens the history before the repeated picture's packets pass, so that they are kept for the
// long time from the start. The time noted here keeps tick() from shortening it too soon.
void GstLinkAdaptation::beforeRepeat() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  lastRepeatMs_ = monotonicMs();
  stillHistory_ = true;
  updateHistoryLocked();
}

void GstLinkAdaptation::updateHistoryLocked() {
  if (stillHistory_) {
    setHistoryLocked(kStillRetransmissionHistoryMs);
    return;
  }
  // In steps of 100 ms, so that a queue's every change does not reach the element.
  const std::int64_t queueMs = std::max<std::int64_t>(0, estimator_.queueingDelayMs().value_or(0));
  // Twice the queueing delay, rounded up to whole hundreds, on top of the moving length: a queue
  // of 130 ms gives 260, then 300, so 900 ms in all. From a queue of 1200 ms on, the still length
  // caps it.
  const std::int64_t ms = kMovingRetransmissionHistoryMs + (2 * queueMs + 99) / 100 * 100;
  setHistoryLocked(guint(std::min<std::int64_t>(ms, kStillRetransmissionHistoryMs)));
}

void GstLinkAdaptation::setHistoryLocked(guint ms) {
  if (ms == historyMs_) return;
  historyMs_ = ms;
  // Applied as the next packet passes (older ones are let go then).
  if (retransmitter_.element) g_object_set(retransmitter_.element, "max-size-time", ms, nullptr);
}

void GstLinkAdaptation::setChain(std::shared_ptr<GstVideoEncoderChain> chain) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  chain_ = std::move(chain);
  // Brings a new chain to the current settings at once instead of at the next feedback or tick.
  applyLocked(monotonicMs());
}

void GstLinkAdaptation::setFullSize(QSize size) {
  // An empty size would leave the policy nothing to plan with, so the last usable one stays.
  if (size.isEmpty()) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  policy_.setFullSize(size.width(), size.height());
  if (chain_) chain_->setFullSize(size);
}

LinkState GstLinkAdaptation::state() const {
  std::lock_guard lock(mutex_);
  LinkState state;
  state.estimateBps = estimator_.estimateBps();
  state.settings = policy_.current();
  state.receivedBps = estimator_.receivedBps();
  state.roundTripMs = roundTripMs_;
  // Loss measured from transport feedback wins as soon as one such event has arrived; until then
  // the receiver reports supply it.
  state.lossFraction = feedbackEvents_ ? estimator_.lossFraction() : reportedLoss_;
  state.idle = idle_;
  state.feedbackEvents = feedbackEvents_;
  state.repairRequests = repairRequests_;
  state.heldRepairs = throttle_.held();
  state.unrepairable = unrepairable_;
  state.playoutDelay = playoutDelay_.current();
  return state;
}

// --- transport feedback ------------------------------------------------------------------------

GstElement* GstLinkAdaptation::makeFeedbackReader() {
  GstElement* reader = gst_element_factory_make("identity", nullptr);
  if (!reader) return nullptr;
  GstPad* source = gst_element_get_static_pad(reader, "src");
  // Feedback travels against the media, so it enters this element at its source pad. The probe
  // only reads: the event goes on upstream in every case. The probe stays with the pad after the
  // local reference is dropped.
  gst_pad_add_probe(
      source, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
        const GstStructure* structure = gst_event_get_structure(event);
        if (!structure || !gst_structure_has_name(structure, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
        if (auto self = static_cast<Weak*>(data)->lock()) self->onTransportFeedback(structure);
        return GST_PAD_PROBE_OK;
      },
      new Weak(weak_from_this()), freeWeak);
  gst_object_unref(source);
  return reader;
}

// Accepts the packet list in any of three GValue containers. An absent list or an unknown
// container gives an empty result, which onTransportFeedback() ignores.
std::vector<PacketFeedback> GstLinkAdaptation::packetsFromEvent(const GstStructure* structure) {
  std::vector<PacketFeedback> packets;
  const GValue* list = structure ? gst_structure_get_value(structure, "packets") : nullptr;
  if (!list) return packets;
  auto take = [&packets](const GValue* item) {
    if (!item || !GST_VALUE_HOLDS_STRUCTURE(item)) return;
    const GstStructure* packet = gst_value_get_structure(item);
    guint64 localTs = GST_CLOCK_TIME_NONE;
    guint64 remoteTs = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    // Without a send time a packet cannot be placed on the time line, so it is skipped; a missing
    // arrival time is kept, as that is how a loss is told.
    if (!gst_structure_get_uint64(packet, "local-ts", &localTs) || !GST_CLOCK_TIME_IS_VALID(localTs)) return;
    gst_structure_get_uint64(packet, "remote-ts", &remoteTs);
    gst_structure_get_uint(packet, "size", &size);
    gst_structure_get_boolean(packet, "lost", &lost);
    // GStreamer's times are in nanoseconds; dividing by 1000 gives microseconds.
    PacketFeedback feedback{std::int64_t(localTs / 1000), std::nullopt, int(size)};
    if (!lost && GST_CLOCK_TIME_IS_VALID(remoteTs)) feedback.arrivalTimeUs = std::int64_t(remoteTs / 1000);
    packets.push_back(feedback);
  };
  // GValueArray is deprecated in GLib but still has to be read here, so the warning is silenced
  // for this block only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(list, g_value_array_get_type())) {
    if (auto* array = static_cast<GValueArray*>(g_value_get_boxed(list))) {
      for (guint i = 0; i < array->n_values; ++i) take(g_value_array_get_nth(array, i));
    }
  } else if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i) take(gst_value_list_get_value(list, i));
  } else if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) take(gst_value_array_get_value(list, i));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return packets;
}

void GstLinkAdaptation::onTransportFeedback(const GstStructure* structure) {
  const std::vector<PacketFeedback> packets = packetsFromEvent(structure);
  // An event without usable packets does not count as feedback, so it cannot switch the loss
  // figure away from the receiver reports.
  if (packets.empty()) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  ++feedbackEvents_;
  const std::int64_t now = monotonicMs();
  estimator_.onTransportFeedback(packets, now);
  updateHistoryLocked();
  applyLocked(now);
}

// --- REMB and receiver reports ------------------------------------------------------------------

std::optional<std::int64_t> GstLinkAdaptation::rembBitrate(const guint8* fci, gsize size) {
  if (!fci || size < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return std::nullopt;
  // The byte holds six bits of exponent and the top two of an 18-bit mantissa. Bytes 0x0B 0x00
  // 0x00 give exponent 2 and mantissa 196608, so 786432 bit/s.
  const int exponent = fci[5] >> 2;
  const std::int64_t mantissa = (std::int64_t(fci[5] & 0x03) << 16) | (std::int64_t(fci[6]) << 8) | fci[7];
  // An 18-bit mantissa shifted by 40 stays below 2^58 and fits; a much larger exponent would
  // overflow the 64-bit result.
  if (exponent > 40) return std::nullopt;
  return mantissa << exponent;
}

// tick() calls this each time, so an rtpbin or session that does not exist yet is simply tried
// again later. The reference that the signal returns is kept in session_ until stop().
void GstLinkAdaptation::watchSession(GstElement* webrtc) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || session_) return;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return;
  const gulong handler = g_signal_connect_data(
      session, "on-feedback-rtcp",
      G_CALLBACK(+[](GObject*, guint type, guint fbtype, guint, guint, GstBuffer* fci, gpointer data) {
        if (type != kPayloadSpecificFeedback || fbtype != kApplicationLayerFeedback || !fci) return;
        GstMapInfo map;
        if (!gst_buffer_map(fci, &map, GST_MAP_READ)) return;
        const std::optional<std::int64_t> bps = rembBitrate(map.data, map.size);
        gst_buffer_unmap(fci, &map);
        if (!bps) return;
        if (auto self = static_cast<Weak*>(data)->lock()) self->onReceiverEstimate(*bps);
      }),
      new Weak(weak_from_this()), freeWeakClosure, GConnectFlags(0));
  std::lock_guard lock(mutex_);
  session_ = session;
  sessionHandler_ = handler;
}

void GstLinkAdaptation::onReceiverEstimate(std::int64_t bps) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const std::int64_t now = monotonicMs();
  estimator_.onReceiverEstimate(bps, now);
  applyLocked(now);
}

namespace {
struct ReportFigures {
  std::optional<double> roundTripSeconds;
  std::optional<double> fractionLost;
  std::optional<std::uint64_t> nacks;
};

// Called for each entry of the statistics. It returns TRUE even for entries it cannot use, because
// FALSE would end the walk before the later ones.
gboolean findReportFigures(GQuark, const GValue* value, gpointer data) {
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* stats = gst_value_get_structure(value);
  GstWebRTCStatsType type;
  if (!gst_structure_get(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  auto* figures = static_cast<ReportFigures*>(data);
  if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
    // The NACKs received for the video; its retransmissions have a source of their own, with none.
    guint nacks = 0;
    // Added up over the outbound streams; the value stays empty when no stream reports a count, so
    // the last known total is not overwritten with zero.
    if (gst_structure_get_uint(stats, "nack-count", &nacks)) figures->nacks = figures->nacks.value_or(0) + nacks;
    return TRUE;
  }
  if (type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) return TRUE;
  double number = 0;
  if (gst_structure_get_double(stats, "round-trip-time", &number)) figures->roundTripSeconds = number;
  if (gst_structure_get_double(stats, "fraction-lost", &number)) figures->fractionLost = number;
  return TRUE;
}
}  // namespace

// Only asks; the answer arrives in the callback, possibly on another thread and after tick() has
// gone on. That tick may therefore still work with the previous round trip and loss.
void GstLinkAdaptation::readStatistics(GstElement* webrtc) {
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        // The callback also runs when the promise is interrupted or expires, and then there is no
        // reply to read.
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
        const GstStructure* reply = gst_promise_get_reply(promise);
        auto self = static_cast<Weak*>(data)->lock();
        if (!reply || !self) return;
        ReportFigures figures;
        gst_structure_foreach(reply, findReportFigures, &figures);
        self->onReceiverReport(figures.roundTripSeconds, figures.fractionLost, figures.nacks);
      },
      new Weak(weak_from_this()), freeWeak);
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void GstLinkAdaptation::onReceiverReport(std::optional<double> roundTripSeconds, std::optional<double> fractionLost,
                                         std::optional<std::uint64_t> repairRequests) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const std::int64_t now = monotonicMs();
  if (repairRequests) repairRequests_ = *repairRequests;
  // A round trip of zero counts as not measured and leaves the last one standing. Adding 0.5
  // rounds to the nearest millisecond: 0.0427 s becomes 43.
  if (roundTripSeconds && *roundTripSeconds > 0) {
    roundTripMs_ = std::int64_t(*roundTripSeconds * 1000.0 + 0.5);
    estimator_.onRoundTrip(roundTripMs_);
  }
  // A value of 64 is read as 64/256, so 0.25.
  if (fractionLost) {
    // A fraction of 256 in some versions, of 1 in others.
    reportedLoss_ = *fractionLost > 1.0 ? *fractionLost / 256.0 : *fractionLost;
    estimator_.onReceiverReport(reportedLoss_, now);
  }
  applyLocked(now);
}

// The order matters: data rate, idle state and history are brought up to date first, so that
// applyLocked() at the end decides on this second's figures. Without a webrtc element only the
// timed part runs.
void GstLinkAdaptation::tick(GstElement* webrtc, std::chrono::steady_clock::time_point lastImage) {
  if (webrtc) {
    // Both calls come before the lock because they take mutex_ themselves, and it is not
    // recursive.
    watchSession(webrtc);
    readStatistics(webrtc);
  }
  const bool idle = std::chrono::steady_clock::now() - lastImage > kStillAfter;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const std::int64_t now = monotonicMs();
  idle_ = idle;
  dataShare_.update(now);
  estimator_.setOtherTrafficBps(dataShare_.rateBps());
  dataShare_.notePath(estimator_.queueingDelayMs().value_or(0), feedbackEvents_ ? estimator_.lossFraction() : reportedLoss_, now);
  estimator_.setIdle(idle, now);
  // Back to the short history only when new images arrive and the last repeat is at least 2000 ms
  // old; a single new image right after a repeat leaves that repeat's packets available.
  if (!idle && now - lastRepeatMs_ >= kMovingAgainAfterMs) stillHistory_ = false;
  updateHistoryLocked();
  // May have no value; the chain is given that as well, so it hears of a delay that is no longer
  // asked for.
  const std::optional<PlayoutDelay> playoutDelay = playoutDelay_.update(now, repairRequests_, roundTripMs_, idle);
  if (chain_) {
    chain_->serveHeldKeyframeRequest();
    chain_->updateImageRate();
    chain_->setPlayoutDelay(playoutDelay);
  }
  applyLocked(now);
  if (traceEnabled()) {
    std::fprintf(stderr,
                 "link: estimate %lld bit/s, encoder %lld bit/s at %d fps, %d %%, rtt %lld ms, loss %.3f, "
                 "keyframes %llu (%llu asked for, last %lld bytes), pictures %.0f bit, %llu NACK, %llu held, "
                 "queue %lld ms, playout %d ms, history %u ms%s\n",
                 static_cast<long long>(estimator_.estimateBps()),
                 static_cast<long long>(policy_.current().bitrateBps), policy_.current().framesPerSecond,
                 policy_.current().scalePercent, static_cast<long long>(roundTripMs_),
                 feedbackEvents_ ? estimator_.lossFraction() : reportedLoss_,
                 static_cast<unsigned long long>(chain_ ? chain_->keyframesEncoded() : 0),
                 static_cast<unsigned long long>(chain_ ? chain_->keyframesForced() : 0),
                 static_cast<long long>(chain_ ? chain_->lastKeyframeBytes() : 0),
                 chain_ ? chain_->deltaPictureBits().value_or(0.0) : 0.0,
                 static_cast<unsigned long long>(repairRequests_), static_cast<unsigned long long>(throttle_.held()),
                 static_cast<long long>(estimator_.queueingDelayMs().value_or(0)), playoutDelay ? playoutDelay->minMs : 0,
                 historyMs_, idle ? ", still" : "");
  }
}

std::int64_t GstLinkAdaptation::dataBudgetBps() const {
  std::lock_guard lock(mutex_);
  return DataChannelShare::budgetBps(estimator_.estimateBps(), idle_, dataShare_.troubled(monotonicMs()));
}

// The data channels' rate goes into the video's share of the estimate before the policy sees it.
// The policy is updated even without a chain, so its timers keep running and setChain() finds
// current settings.
void GstLinkAdaptation::applyLocked(std::int64_t nowMs) {
  const std::int64_t videoEstimate = DataChannelShare::videoEstimateBps(estimator_.estimateBps(), dataShare_.rateBps(), idle_);
  const StreamSettings settings =
      policy_.update(videoEstimate, nowMs, chain_ ? chain_->deltaPictureBits() : std::nullopt);
  // Applies only a real difference, as this runs on every feedback event and the settings are
  // usually the same as before.
  if (chain_ && !(chain_->applied() == settings)) chain_->apply(settings);
}

}  // namespace korventa
