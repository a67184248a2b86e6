#pragma once
// Screen capture on a Wayland desktop with the desktop portal (GNOME, KDE): start() opens a portal session
// (the desktop asks the person in its own dialog), then reads the shared monitor from PipeWire with
// GStreamer's pipewiresrc, converted to BGRx, and hands each image to `onImage` on GStreamer's streaming
// thread. firstDisplay() answers an empty size: the size is reported through `onDisplaySize` once the
// person has agreed. A cancelled dialog, a refusal, a closed session or a broken stream ends it through
// `onFailed`.
//
// Compositors send a frame only when the screen changes; a still screen sends none. The WebRTC video
// source sends the newest image again while nothing changes, so the capture does not repeat images.
// Images come at most `maxFramesPerSecond` (the rest are skipped) and at most `inFlight` are out at once.
// The pipeline starts and stops on threads of its own (a broken PipeWire connection takes pipewiresrc
// 30 s to give up); stop() returns at once and no image is handed out after it.

#include "platform/ScreenCapture.h"

#include <memory>

namespace korventa {

class PortalRemoteDesktop;

class PipeWireScreenCapture final : public ScreenCapture {
 public:
  // `portal` is shared with the input poster, which sends the supporter's input into the same session.
  explicit PipeWireScreenCapture(std::shared_ptr<PortalRemoteDesktop> portal, bool withInput,
                                 unsigned remoteDesktopVersion);
  ~PipeWireScreenCapture() override;
  PipeWireScreenCapture(const PipeWireScreenCapture&) = delete;
  PipeWireScreenCapture& operator=(const PipeWireScreenCapture&) = delete;

  std::optional<CaptureDisplay> firstDisplay(QString* error) override;
  bool start(const CaptureDisplay& display, const CaptureSettings& settings,
             std::function<void(CapturedImage)> onImage, QString* error) override;
  void stop() override;

 private:
  class Stream;
  void beginStream(std::uint32_t node, int pipeWireFd);
  void reportFailure(const QString& statusText);

  std::shared_ptr<PortalRemoteDesktop> portal_;
  bool withInput_;
  unsigned remoteDesktopVersion_;
  CaptureSettings settings_;
  std::function<void(CapturedImage)> onImage_;
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<bool> alive_;  // guards posted reports against a capture that is gone
  bool running_ = false;
};

// The pipeline description that reads a PipeWire node through a portal's connection.
QString pipeWirePipelineDescription(int pipeWireFd, std::uint32_t node);

}  // namespace korventa
