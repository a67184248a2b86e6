#pragma once
// Screen capture on a Wayland desktop with the desktop portal (GNOME, KDE): start() opens a portal session
// (the desktop asks the person in its own dialog), then reads the shared monitor from PipeWire with
// GStreamer's pipewiresrc, converted to BGRx, and hands each image to `onImage` on GStreamer's streaming
// thread. Before the person agreed, displays() is one display "portal" of empty size; the size of the first
// shared monitor is reported through `onDisplaySize` once they have. A cancelled dialog, a refusal, a
// closed session or a broken stream ends it through `onFailed`.
//
// The person may share several monitors in the dialog: each is a display (PortalStreams.h names and
// orders them), announced through `onDisplaysChanged` once known; the first is shown. A stop() followed by
// a start() of another display in the same turn of the event loop keeps the portal session (and so the
// person's grant): the capture reads that monitor's stream through a PipeWire connection of its own. The
// session is closed on the next turn after a stop() that no start() followed, at once when the capture
// fails or goes. "All" (any area other than one display) shows the streams side by side at their
// positions in the layout, composed by GStreamer's compositor at the frame rate; a composed picture is
// handed out only when a stream sent something since the last one (and once more after that).
//
// Compositors send a frame only when the screen changes; a still screen sends none. The WebRTC video
// source sends the newest image again while nothing changes, so the capture does not repeat images.
// Images come at most `maxFramesPerSecond` (the rest are skipped) and at most `inFlight` are out at once.
// The pipeline starts and stops on threads of its own (a broken PipeWire connection takes pipewiresrc
// 30 s to give up); stop() returns at once and no image is handed out after it.

#include "platform/ScreenCapture.h"

#include "platform/wayland/PortalStreams.h"

#include <QDBusUnixFileDescriptor>

#include <memory>
#include <vector>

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
  std::vector<CaptureDisplay> displays(QString* error) override;
  bool start(const CaptureDisplay& display, const CaptureSettings& settings,
             std::function<void(CapturedImage)> onImage, QString* error) override;
  void stop() override;

 private:
  class Stream;
  bool ownsSession() const;
  void startPortal();
  void handleStarted(const QDBusUnixFileDescriptor& pipeWire);
  void show(const std::vector<PortalStream>& shown);
  void connectNext(std::shared_ptr<std::vector<int>> fds, std::vector<PortalStream> shown, int generation);
  void beginStream(const std::vector<PortalStream>& shown, const std::vector<int>& pipeWireFds);
  void stopStream();
  void releasePortal();
  void reportFailure(CaptureFailure failure);

  std::shared_ptr<PortalRemoteDesktop> portal_;
  bool withInput_;
  unsigned remoteDesktopVersion_;
  std::uint64_t session_ = 0;  // the portal's serial of the session this capture began; 0 for none
  int showGeneration_ = 0;      // counts shows and stops: PipeWire connections of an earlier one are closed
  CaptureSettings settings_;
  std::function<void(CapturedImage)> onImage_;
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<bool> alive_;  // guards posted reports against a capture that is gone
  bool running_ = false;
};

// The pipeline description that reads a PipeWire node through a portal's connection.
QString pipeWirePipelineDescription(int pipeWireFd, std::uint32_t node);
// The pipeline description that reads several streams, each through a connection of its own (`pipeWireFds`
// in the same order), and composes them side by side at their positions in the layout, the rest black, at
// `framesPerSecond`.
QString composedPipelineDescription(const std::vector<int>& pipeWireFds, const std::vector<PortalStream>& streams,
                                    int framesPerSecond);

}  // namespace korventa
