// The process's one WebRTC factory on GStreamer: initialises GStreamer on first use.
#include "platform/gstreamer/GstWebRtcFactory.h"

#include "platform/gstreamer/GstWebRtcPeerConnection.h"
#include "platform/gstreamer/GstWebRtcVideoSource.h"

#include <gst/gst.h>
#include <malloc.h>

namespace korventa {

namespace {

class GstWebRtcFactory : public WebRtcFactory {
 public:
  GstWebRtcFactory() {
    // The pipelines allocate and free buffers of several MB. glibc raises its mmap threshold past every
    // such buffer it frees, after which they come from the arenas, which do not shrink: each session left
    // ~17 MB behind. A fixed threshold keeps large buffers in mappings of their own that are returned.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Every streaming thread otherwise gets an arena of its own, and each keeps the fragments of the
    // sessions it served; two arenas are plenty for a process that runs one session at a time.
    mallopt(M_ARENA_MAX, 2);
    ready_ = gst_init_check(nullptr, nullptr, nullptr);
  }

  std::shared_ptr<WebRtcPeerConnection> createPeerConnection(
      const WebRtcConfiguration& configuration, std::shared_ptr<WebRtcPeerDelegate> delegate) override {
    if (!ready_) return nullptr;
    return GstWebRtcPeerConnection::create(configuration, std::move(delegate));
  }

  std::shared_ptr<WebRtcVideoSource> createVideoSource() override {
    if (!ready_) return nullptr;
    return GstWebRtcVideoSource::create();
  }

 private:
  bool ready_ = false;
};

}  // namespace

WebRtcFactory& sharedGstWebRtcFactory() {
  // Made on first use, kept for the life of the process.
  static auto* factory = new GstWebRtcFactory();
  return *factory;
}

}  // namespace korventa
