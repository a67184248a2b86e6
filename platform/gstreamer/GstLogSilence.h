#pragma once
// Keeps GStreamer's named debug categories silent while it lives, whatever GST_DEBUG asks for: for calls
// whose log lines would carry a secret. webrtcbin and its ICE agent print every TURN server's URI, user
// name and password included, when they take it (at debug level) and when they cannot read it (at
// error level, so already with GST_DEBUG=1).

#include <gst/gst.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace korventa {

class GstLogSilence {
 public:
  explicit GstLogSilence(std::initializer_list<const char*> categories);
  ~GstLogSilence();
  GstLogSilence(const GstLogSilence&) = delete;
  GstLogSilence& operator=(const GstLogSilence&) = delete;

 private:
  std::vector<std::pair<GstDebugCategory*, GstDebugLevel>> saved_;
};

}  // namespace korventa
