#pragma once
// Keeps the sent video matched to the link on one webrtcbin connection. It reads the receiver's
// feedback — transport-wide congestion control packets (from an element that webrtcbin places before
// its RTP session on request-aux-sender), REMB from the session's feedback, loss and round trip from
// the receiver reports in webrtcbin's statistics — into a BandwidthEstimator, and applies what the
// StreamAdaptationPolicy makes of the estimate to the encoder chain. The estimate is held while the
// screen stands still. The receiver's requests for repair (NACKs, counted in the same statistics) and
// the round trip set the playout delay the receiver is asked for (PlayoutDelayPolicy). It also sizes the
// retransmission history (rtprtxsend's `max-size-time`, in RTP time: how far back a lost packet can
// still be sent again): short while the picture moves, so that after an outage the receiver does not
// get seconds of old pictures, but longer while the path queues (a copy and the next request wait in
// the queue too); long while the screen stands still, where the still picture goes out
// only every second or two and its loss shows at the receiver only with the next one. And it holds back
// a receiver's request for a packet whose last copy went out less than the path's queueing delay ago
// (RetransmissionThrottle): that copy is still waiting in the queue. A request for a
// packet the history has let go cannot be served, and the receiver can decode nothing until a keyframe:
// the encoder is asked for one at once, instead of when the receiver gives up waiting (seconds later:
// bench/results/2026-12-30-link.md).

#include "stream/BandwidthEstimator.h"
#include "stream/DataChannelShare.h"
#include "stream/PlayoutDelayPolicy.h"
#include "stream/RetransmissionThrottle.h"
#include "stream/SentPacketHistory.h"
#include "stream/StreamAdaptationPolicy.h"

#include <QSize>

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korventa {

class GstVideoEncoderChain;

struct LinkState {
  std::int64_t estimateBps = 0;
  StreamSettings settings;
  std::optional<std::int64_t> receivedBps;
  std::int64_t roundTripMs = 0;
  double lossFraction = 0;
  bool idle = false;
  std::uint64_t feedbackEvents = 0;
  std::uint64_t repairRequests = 0;  // NACKs the receiver sent
  std::uint64_t heldRepairs = 0;     // requests for a packet whose copy was still on its way
  std::uint64_t unrepairable = 0;    // keyframes asked for because a requested packet was gone
  std::optional<PlayoutDelay> playoutDelay;
};

class GstLinkAdaptation : public std::enable_shared_from_this<GstLinkAdaptation> {
 public:
  static std::shared_ptr<GstLinkAdaptation> create(BandwidthEstimator::Settings estimator = {},
                                                   StreamAdaptationPolicy::Settings policy = {});
  ~GstLinkAdaptation();

  // For webrtcbin's request-aux-sender: a new element (floating) that passes media through and reads
  // the transport feedback coming upstream.
  GstElement* makeFeedbackReader();
  // Reads REMB from the RTP session's feedback (once the session exists; again is harmless).
  void watchSession(GstElement* webrtc);
  void setChain(std::shared_ptr<GstVideoEncoderChain> chain);
  // The sent size at 100 % changed: the chain's size filter and the frame-rate plan follow. Any thread.
  void setFullSize(QSize size);
  // webrtcbin's rtprtxsend (held with a reference; again is harmless). The receiver's requests reach it
  // through the throttle.
  void setRetransmitter(GstElement* rtprtxsend);
  // The video source is about to send the still picture again. Any thread.
  void beforeRepeat();
  // Bytes a data channel handed on for sending (files): the encoder gets the estimate less their rate.
  // Any thread.
  void countDataSent(std::int64_t bytes) { dataShare_.countSent(bytes); }
  // What the data channels may send now (DataChannelShare); 0: no limit. Any thread.
  std::int64_t dataBudgetBps() const;

  // While the picture moves, on a path without a queue; a queue adds twice its delay (a request and
  // a copy each wait in it once more).
  static constexpr guint kMovingRetransmissionHistoryMs = 600;
  // A repeat comes one to two seconds after the last picture; a round trip and a second request later
  // its packets are still there.
  static constexpr guint kStillRetransmissionHistoryMs = 3000;
  // Back to the short history once the picture has moved this long without a repeat.
  static constexpr std::int64_t kMovingAgainAfterMs = 2000;

  // Main thread, about once a second: receiver reports and round trip from webrtcbin's statistics,
  // whether the screen is still, and the policy's timers. `lastImage` is when the capture last sent a
  // new image.
  void tick(GstElement* webrtc, std::chrono::steady_clock::time_point lastImage);
  // Drops the chain and stops reading; later feedback is ignored.
  void stop();

  LinkState state() const;
  // Called after each change of the applied settings; any thread.
  std::function<void(const LinkState&)> onChanged;

  // The packets of one transport feedback event ("RTPTWCCPackets") in sending order; times in µs.
  static std::vector<PacketFeedback> packetsFromEvent(const GstStructure* structure);
  // A REMB bitrate from a payload-specific feedback FCI ("REMB", count, exponent, mantissa).
  static std::optional<std::int64_t> rembBitrate(const guint8* fci, gsize size);

 private:
  GstLinkAdaptation(BandwidthEstimator::Settings estimator, StreamAdaptationPolicy::Settings policy);
  void onTransportFeedback(const GstStructure* structure);
  void onReceiverEstimate(std::int64_t bps);
  void readStatistics(GstElement* webrtc);
  void onReceiverReport(std::optional<double> roundTripSeconds, std::optional<double> fractionLost,
                        std::optional<std::uint64_t> repairRequests);
  void applyLocked(std::int64_t nowMs);  // with mutex_ held; returns with it held
  void setHistoryLocked(guint ms);
  void updateHistoryLocked();
  // For a retransmission request on its way to rtprtxsend: false when it is held back.
  bool allowRetransmission(const GstStructure* request);
  // rtprtxsend and the probes on its pads.
  struct RetransmitterWatch {
    GstElement* element = nullptr;
    GstPad* source = nullptr;  // the receiver's requests come up through here
    gulong requestProbe = 0;
    GstPad* sink = nullptr;    // the packets it keeps go in here
    gulong sentProbe = 0;
  };
  RetransmitterWatch watchRetransmitter(GstElement* rtprtxsend);
  static void release(RetransmitterWatch watch);
  void recordSent(GstBuffer* packet);
  // With mutex_ held: true when the history has let the packet go (once for all packets lost up to now).
  bool needsKeyframeLocked(std::uint16_t seqnum);

  mutable std::mutex mutex_;
  DataChannelShare dataShare_;
  BandwidthEstimator estimator_;
  StreamAdaptationPolicy policy_;
  PlayoutDelayPolicy playoutDelay_;
  std::shared_ptr<GstVideoEncoderChain> chain_;
  bool stopped_ = false;
  bool idle_ = false;
  std::int64_t roundTripMs_ = 0;
  double reportedLoss_ = 0;
  std::uint64_t repairRequests_ = 0;
  std::uint64_t feedbackEvents_ = 0;
  GObject* session_ = nullptr;
  gulong sessionHandler_ = 0;
  RetransmitterWatch retransmitter_;
  RetransmissionThrottle throttle_;
  // The packets sent, from the streaming thread; its own lock.
  std::mutex sentMutex_;
  SentPacketHistory sent_;
  std::optional<std::uint16_t> keyframeAskedAfter_;  // requests for packets before this one are known
  std::uint64_t unrepairable_ = 0;
  guint historyMs_ = kMovingRetransmissionHistoryMs;
  bool stillHistory_ = false;
  std::int64_t lastRepeatMs_ = 0;
};

}  // namespace korventa
