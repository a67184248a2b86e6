/*
 * Builds a GObject header extension whose payload is one integer, shared between the thread that
 * sets a delay and the one that writes packets. setDelay() encodes the two bounds and stores them
 * in a single atomic write; the write callback loads that integer once per packet, so a packet
 * never mixes old and new bounds. Until a delay is set, and after it is cleared, the callback puts
 * out nothing.
 */
#include "platform/gstreamer/GstPlayoutDelayExtension.h"

#include <algorithm>

namespace korventa {

namespace {

// Tells a delay of 0/0, stored as 0x1000000, from no delay at all, stored as 0.
constexpr guint kPresent = 1u << 24;  // above the 24 bits that go out

struct KorventaPlayoutDelay {
  GstRTPHeaderExtension parent;
  guint packed;  // kPresent | the three bytes, or 0: read and written with g_atomic_int_*
};

struct KorventaPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent;
};

GType korventa_playout_delay_get_type();
G_DEFINE_TYPE(KorventaPlayoutDelay, korventa_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

KorventaPlayoutDelay* asPlayoutDelay(GstRTPHeaderExtension* extension) {
  // The type check also fails for a null pointer, so callers need to test just the result.
  return G_TYPE_CHECK_INSTANCE_TYPE(extension, korventa_playout_delay_get_type())
             ? reinterpret_cast<KorventaPlayoutDelay*>(extension)
             : nullptr;
}

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

// Must cover the most that write() puts out, since room in the packet is reserved by this figure.
gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize write(GstRTPHeaderExtension* extension, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  auto* self = asPlayoutDelay(extension);
  const guint packed = self ? guint(g_atomic_int_get(reinterpret_cast<gint*>(&self->packed))) : 0;
  if (!(packed & kPresent)) return 0;  // nothing in this packet
  // A negative result reports a failure, unlike the 0 above, which leaves the extension out.
  if (size < 3) return -1;
  data[0] = guint8(packed >> 16);
  data[1] = guint8(packed >> 8);
  data[2] = guint8(packed);
  return 3;
}

// The extension is only sent; what a peer might send back is ignored.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) { return TRUE; }

void korventa_playout_delay_class_init(KorventaPlayoutDelayClass* klass) {
  auto* extensionClass = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  extensionClass->get_supported_flags = supportedFlags;
  extensionClass->get_max_size = maxSize;
  extensionClass->write = write;
  extensionClass->read = read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay RTP header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to hold pictures for a time before showing them",
                                        "Korventa Support");
  gst_rtp_header_extension_class_set_uri(extensionClass, GstPlayoutDelayExtension::kUri);
}

void korventa_playout_delay_init(KorventaPlayoutDelay* self) { self->packed = 0; }

// Rounds up before clamping: 95 ms gives (95 + 9) / 10 = 10, and negative times end at 0.
int tens(int ms) { return std::clamp((ms + GstPlayoutDelayExtension::kUnitMs - 1) / GstPlayoutDelayExtension::kUnitMs, 0, 0xfff); }

}  // namespace

GstRTPHeaderExtension* GstPlayoutDelayExtension::create() {
  // A new object starts with a floating reference; sinking it makes that reference the caller's
  // own.
  return GST_RTP_HEADER_EXTENSION(gst_object_ref_sink(g_object_new(korventa_playout_delay_get_type(), nullptr)));
}

void GstPlayoutDelayExtension::setDelay(GstRTPHeaderExtension* extension, std::optional<PlayoutDelay> delay) {
  auto* self = asPlayoutDelay(extension);
  if (!self) return;
  guint packed = 0;
  if (delay) {
    const std::array<std::uint8_t, 3> bytes = encode(*delay);
    packed = kPresent | guint(bytes[0]) << 16 | guint(bytes[1]) << 8 | bytes[2];
  }
  g_atomic_int_set(reinterpret_cast<gint*>(&self->packed), gint(packed));
}

std::array<std::uint8_t, 3> GstPlayoutDelayExtension::encode(PlayoutDelay delay) {
  const int least = tens(delay.minMs);
  // Keeps the upper bound from falling below the lower one, also after rounding.
  const int most = std::max(least, tens(delay.maxMs));
  // The middle byte is shared: 95 and 400 ms become 10 and 40 units, so the bytes are 00, a0, 28.
  return {std::uint8_t(least >> 4), std::uint8_t((least & 0xf) << 4 | most >> 8), std::uint8_t(most & 0xff)};
}

}  // namespace korventa
