// Feedback on the webrtcbin backend: the reading of the offer's extension IDs and retransmission
// payload types, of transport feedback events and of REMB.
#include "platform/gstreamer/GstLinkAdaptation.h"
#include "platform/gstreamer/GstWebRtcFeedbackSdp.h"

#include <QFile>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

QString chromiumOffer() {
  QFile file(QStringLiteral(KORVENTA_SOURCE_DIR "/tests/screen/data/chromium-offer.sdp"));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromUtf8(file.readAll());
}

TEST(GstWebRtcFeedback, ExtensionIdsAndRetransmissionTypesFromTheOffer) {
  const QString offer = chromiumOffer();
  // Here the extension stands before the first m= line, so it applies to every media section, and
  // its ID is followed by a direction that the reader has to strip.
  const QString sessionLevel = QStringLiteral(
      "v=0\r\na=extmap:3/sendrecv http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
      "a=fmtp:97 apt=96\r\n");
  struct Row {
    const char* name;
    QString sdp;
    int mline;
    std::optional<int> transportCc;
    std::optional<int> rtxFor96;
  };
  // Media lines count from 0, so 5 is past the end and yields nothing rather than an error.
  // One-byte headers can carry IDs 1 to 14, so 15 is refused while the RTX type is still found.
  // That row edits a copy, because replace() works in place.
  const std::vector<Row> rows = {
      {"Chromium's video", offer, 0, 4, 97},
      {"Chromium's data channel", offer, 1, std::nullopt, std::nullopt},
      {"no such line", offer, 5, std::nullopt, std::nullopt},
      {"session level, with a direction", sessionLevel, 0, 3, 97},
      {"ID outside one-byte headers", QString(sessionLevel).replace("extmap:3/", "extmap:15/"), 0, std::nullopt, 97},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gstwebrtc::extensionId(row.sdp, row.mline, QLatin1String(gstwebrtc::kTransportCcUri)), row.transportCc);
    EXPECT_EQ(gstwebrtc::retransmissionPayloadType(row.sdp, row.mline, 96), row.rtxFor96);
  }
  // The same section also pairs 96 with 97, so the type must be found through its apt value and
  // not by taking the first RTX entry.
  EXPECT_EQ(gstwebrtc::retransmissionPayloadType(offer, 0, 108), 109);
}

// No remote time means a lost packet: "remote-ts" becomes GST_CLOCK_TIME_NONE and "lost" is true.
// The caller owns the structure.
GstStructure* packetStructure(guint seqnum, guint64 localNs, std::optional<guint64> remoteNs, guint size) {
  return gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seqnum, "local-ts", G_TYPE_UINT64, localNs,
                           "remote-ts", G_TYPE_UINT64, remoteNs.value_or(GST_CLOCK_TIME_NONE), "payload-type",
                           G_TYPE_UCHAR, guchar(108), "size", G_TYPE_UINT, size, "lost", G_TYPE_BOOLEAN,
                           !remoteNs.has_value(), nullptr);
}

TEST(GstWebRtcFeedback, ReadsTransportFeedbackEventsAndRemb) {
  gst_init(nullptr, nullptr);
  // The event's form: a value array of per-packet structures; a packet never sent here has no local time.
  GValue array = G_VALUE_INIT;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_value_init(&array, g_value_array_get_type());
  GValueArray* values = g_value_array_new(4);
  for (GstStructure* packet : {packetStructure(1, 1'000'000, 51'000'000, 1100), packetStructure(2, 2'000'000, std::nullopt, 1200),
                               packetStructure(3, GST_CLOCK_TIME_NONE, 53'000'000, 900),
                               packetStructure(4, 4'500'000, 54'250'000, 1000)}) {
    GValue item = G_VALUE_INIT;
    g_value_init(&item, GST_TYPE_STRUCTURE);
    // The item takes over the packet, append stores a copy, and the unset then frees the original.
    g_value_take_boxed(&item, packet);
    g_value_array_append(values, &item);
    g_value_unset(&item);
  }
  g_value_take_boxed(&array, values);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GstStructure* event = gst_structure_new_empty("RTPTWCCPackets");
  // The event now owns the array and, through it, the packets, so freeing the event releases them
  // all. The result read from it is used after that and must not point into it.
  gst_structure_take_value(event, "packets", &array);

  const std::vector<PacketFeedback> packets = GstLinkAdaptation::packetsFromEvent(event);
  gst_structure_free(event);
  // Four went in; the third has no local time and is left out, so packets[2] is sequence number 4.
  // Times turn from nanoseconds into microseconds: 4'500'000 becomes 4500. The lost packet stays,
  // with a send time but no arrival.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].sendTimeUs, 1000);
  EXPECT_EQ(packets[0].arrivalTimeUs, 51'000);
  EXPECT_EQ(packets[0].sizeBytes, 1100);
  EXPECT_EQ(packets[1].sendTimeUs, 2000);
  EXPECT_FALSE(packets[1].arrivalTimeUs) << "lost";
  EXPECT_EQ(packets[2].sendTimeUs, 4500);
  EXPECT_EQ(packets[2].arrivalTimeUs, 54'250);

  struct Row {
    std::vector<guint8> fci;
    std::optional<std::int64_t> bps;
  };
  // The sixth byte holds the exponent in its upper six bits and the top two bits of the mantissa;
  // the next two bytes hold the rest. The second row has exponent 0 and mantissa 0x1000, so 4096.
  // A wrong identifier or a message cut short gives no value.
  const std::vector<Row> rows = {
      // exponent 3, mantissa 0x1E848 (125000): 1 000 000 bit/s
      {{'R', 'E', 'M', 'B', 1, (3 << 2) | 0x01, 0xE8, 0x48, 0, 0, 0, 1}, 1'000'000},
      {{'R', 'E', 'M', 'B', 1, 0x00, 0x10, 0x00}, 4096},
      {{'R', 'E', 'M', 'X', 1, 0x00, 0x10, 0x00}, std::nullopt},
      {{'R', 'E', 'M', 'B', 1}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GstLinkAdaptation::rembBitrate(row.fci.data(), row.fci.size()), row.bps);
  }
}

}  // namespace
}  // namespace korventa
