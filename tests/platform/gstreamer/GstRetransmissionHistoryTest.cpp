// The retransmission history that the link adaptation gives GStreamer's rtprtxsend (real element, fed
// RTP packets by the test): while the screen stands still the last picture goes out again only every
// second or two, and the receiver learns that one was lost only when the next arrives; that packet must
// still be there to be sent again. While the picture moves, the history stays short. A request repeated
// before a copy could have arrived is not served again.
#include "platform/gstreamer/GstLinkAdaptation.h"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace korventa {
namespace {

constexpr guint kSsrc = 0x1234;
constexpr guint kPayloadType = 96;
constexpr guint kRtxPayloadType = 97;

// rtprtxsend between a source pad and a sink pad of the test's own.
class Retransmitter {
 public:
  Retransmitter() {
    gst_init(nullptr, nullptr);
    element_ = gst_element_factory_make("rtprtxsend", nullptr);
    GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, kRtxPayloadType, nullptr);
    g_object_set(element_, "payload-type-map", map, nullptr);
    gst_structure_free(map);
    feed_ = gst_pad_new("feed", GST_PAD_SRC);
    collect_ = gst_pad_new("collect", GST_PAD_SINK);
    gst_pad_set_element_private(collect_, this);
    gst_pad_set_chain_function(collect_, &Retransmitter::onOutput);
    GstPad* sink = gst_element_get_static_pad(element_, "sink");
    GstPad* src = gst_element_get_static_pad(element_, "src");
    gst_pad_link(feed_, sink);
    gst_pad_link(src, collect_);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_pad_set_active(feed_, TRUE);
    gst_pad_set_active(collect_, TRUE);
    gst_element_set_state(element_, GST_STATE_PLAYING);
    gst_pad_push_event(feed_, gst_event_new_stream_start("retransmission-test"));
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT,
                                        90000, "encoding-name", G_TYPE_STRING, "H264", "payload", G_TYPE_INT,
                                        int(kPayloadType), "ssrc", G_TYPE_UINT, kSsrc, nullptr);
    gst_pad_push_event(feed_, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(feed_, gst_event_new_segment(&segment));
  }
  ~Retransmitter() {
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_pad_set_active(feed_, FALSE);
    gst_pad_set_active(collect_, FALSE);
    gst_object_unref(feed_);
    gst_object_unref(collect_);
    gst_object_unref(element_);
  }
  GstElement* element() const { return element_; }

  // A picture of one packet, `seconds` into the stream by its RTP time.
  void send(guint16 seqnum, double seconds) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(100, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_ssrc(&rtp, kSsrc);
    gst_rtp_buffer_set_payload_type(&rtp, kPayloadType);
    gst_rtp_buffer_set_seq(&rtp, seqnum);
    gst_rtp_buffer_set_timestamp(&rtp, guint32(seconds * 90000));
    gst_rtp_buffer_set_marker(&rtp, TRUE);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(buffer) = GstClockTime(seconds * GST_SECOND);
    ASSERT_EQ(gst_pad_push(feed_, buffer), GST_FLOW_OK);
  }

  // Asks for a packet again as the RTP session does on a NACK; the sequence number of what the
  // retransmission carries (its first two payload bytes), or nullopt when nothing came.
  std::optional<guint16> askAgain(guint16 seqnum) {
    gst_pad_push_event(collect_, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                      gst_structure_new("GstRTPRetransmissionRequest", "seqnum",
                                                                        G_TYPE_UINT, guint(seqnum), "ssrc",
                                                                        G_TYPE_UINT, kSsrc, nullptr)));
    // The retransmission goes out from the element's own thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (!retransmitted_.empty()) {
          const guint16 original = retransmitted_.back();
          retransmitted_.clear();
          return original;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  static GstFlowReturn onOutput(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto* self = static_cast<Retransmitter*>(gst_pad_get_element_private(pad));
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      if (gst_rtp_buffer_get_payload_type(&rtp) == kRtxPayloadType && gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
        const auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
        std::lock_guard lock(self->mutex_);
        self->retransmitted_.push_back(guint16(payload[0] << 8 | payload[1]));
      }
      gst_rtp_buffer_unmap(&rtp);
    }
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }

  GstElement* element_ = nullptr;
  GstPad* feed_ = nullptr;
  GstPad* collect_ = nullptr;
  std::mutex mutex_;
  std::vector<guint16> retransmitted_;
};

TEST(GstRetransmissionHistory, AStillPictureCanBeSentAgainWhenTheNextRepeatShowsItsLoss) {
  struct Row {
    const char* name;
    bool repeating;  // the video source said it repeats the still picture
    std::optional<guint16> expected;
  };
  const std::vector<Row> rows = {
      {"moving: a packet 1.5 s older than the newest is let go", false, std::nullopt},
      {"still: kept until the next repeat shows it lost", true, guint16(100)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Retransmitter retransmitter;
    auto adaptation = GstLinkAdaptation::create();
    adaptation->setRetransmitter(retransmitter.element());
    if (row.repeating) adaptation->beforeRepeat();
    retransmitter.send(100, 10.0);
    if (row.repeating) adaptation->beforeRepeat();
    retransmitter.send(101, 11.5);
    EXPECT_EQ(retransmitter.askAgain(100), row.expected);
    EXPECT_EQ(retransmitter.askAgain(101), guint16(101)) << "the newest is always there";
    // A packet let go can only be replaced by a keyframe: one is asked for, once for all lost so far.
    EXPECT_EQ(adaptation->state().unrepairable, row.expected ? 0u : 1u);
    retransmitter.askAgain(100);
    EXPECT_EQ(adaptation->state().unrepairable, row.expected ? 0u : 1u);
    adaptation->stop();
  }
}

TEST(GstRetransmissionHistory, MovingAgainTheHistoryIsShortAgain) {
  Retransmitter retransmitter;
  auto adaptation = GstLinkAdaptation::create();
  adaptation->setRetransmitter(retransmitter.element());
  adaptation->beforeRepeat();
  retransmitter.send(100, 10.0);
  // The picture moves again (a new image just now); a tick right away keeps the long history, one after
  // kMovingAgainAfterMs without a repeat shortens it.
  adaptation->tick(nullptr, std::chrono::steady_clock::now());
  retransmitter.send(101, 11.5);
  EXPECT_EQ(retransmitter.askAgain(100), guint16(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(GstLinkAdaptation::kMovingAgainAfterMs + 100));
  adaptation->tick(nullptr, std::chrono::steady_clock::now());
  retransmitter.send(102, 11.6);
  retransmitter.send(103, 13.0);
  EXPECT_EQ(retransmitter.askAgain(102), std::nullopt);
  EXPECT_EQ(retransmitter.askAgain(103), guint16(103));
  adaptation->stop();
}

// Transport feedback, as the RTP session hands it to the feedback reader: packets sent 10 ms apart,
// the first after the path's shortest transit (50 ms), the last after that and `queueMs` in a queue.
void reportQueue(GstLinkAdaptation& adaptation, std::int64_t queueMs) {
  GstElement* reader = GST_ELEMENT(gst_object_ref_sink(adaptation.makeFeedbackReader()));
  GValue list = G_VALUE_INIT;
  gst_value_list_init(&list, 3);
  for (guint i = 0; i < 3; ++i) {
    const guint64 sentNs = guint64(i) * 10'000'000;
    const guint64 transitNs = 50'000'000 + (i == 2 ? guint64(queueMs) * 1'000'000 : 0);
    GValue item = G_VALUE_INIT;
    g_value_init(&item, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&item, gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, i, "local-ts", G_TYPE_UINT64,
                                                sentNs, "remote-ts", G_TYPE_UINT64, sentNs + transitNs, "size",
                                                G_TYPE_UINT, 1200u, "lost", G_TYPE_BOOLEAN, FALSE, nullptr));
    gst_value_list_append_and_take_value(&list, &item);
  }
  GstStructure* packets = gst_structure_new_empty("RTPTWCCPackets");
  gst_structure_take_value(packets, "packets", &list);
  gst_element_set_state(reader, GST_STATE_PLAYING);  // an inactive pad lets no event through
  GstPad* source = gst_element_get_static_pad(reader, "src");
  gst_pad_send_event(source, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, packets));
  gst_object_unref(source);
  gst_element_set_state(reader, GST_STATE_NULL);
  gst_object_unref(reader);
}

// The receiver asks for a packet again at once. Behind a queue the copy it was sent is still waiting
// there: no second copy until the queue's delay has passed. Without a queue it gets a spare copy.
TEST(GstRetransmissionHistory, ARequestRepeatedWhileTheCopyWaitsInAQueueIsHeld) {
  struct Row {
    const char* name;
    std::int64_t queueMs;
    std::optional<guint16> askedAgainAtOnce;
  };
  const std::vector<Row> rows = {
      {"no queue: a spare copy", 0, guint16(100)},
      {"300 ms of queue: held", 300, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Retransmitter retransmitter;
    auto adaptation = GstLinkAdaptation::create();
    adaptation->setRetransmitter(retransmitter.element());
    reportQueue(*adaptation, row.queueMs);
    retransmitter.send(100, 10.0);
    retransmitter.send(101, 10.1);
    EXPECT_EQ(retransmitter.askAgain(100), guint16(100));
    EXPECT_EQ(retransmitter.askAgain(100), row.askedAgainAtOnce) << "asked again at once";
    EXPECT_EQ(retransmitter.askAgain(101), guint16(101)) << "another packet";
    adaptation->stop();
  }
}

}  // namespace
}  // namespace korventa
