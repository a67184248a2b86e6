#include "platform/wayland/PipeWireScreenCapture.h"

#include "platform/MainThread.h"
#include "platform/wayland/PortalRemoteDesktop.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QRect>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace korventa {

namespace {

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A mapped sample handed out as one image; unmapped and returned when the last copy goes.
struct MappedSample {
  GstSample* sample = nullptr;
  GstVideoFrame frame{};
  std::shared_ptr<std::atomic<int>> inFlight;
  ~MappedSample() {
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
    inFlight->fetch_sub(1);
  }
};

}  // namespace

QString pipeWirePipelineDescription(int pipeWireFd, std::uint32_t node) {
  // pipewiresrc needs a declared video format downstream, or the session manager never links it; path=
  // (not target-object=) is the form that starts with a portal's connection.
  return QStringLiteral(
             "pipewiresrc fd=%1 path=%2 always-copy=true ! videoconvert ! video/x-raw,format=BGRx ! "
             "appsink name=sink sync=false max-buffers=2 drop=true")
      .arg(pipeWireFd)
      .arg(node);
}

QString composedPipelineDescription(const std::vector<int>& pipeWireFds, const std::vector<PortalStream>& streams,
                                    int framesPerSecond) {
  QRect box;
  for (const PortalStream& stream : streams) box = box.united(QRect(stream.position, stream.size));
  const QPoint corner = box.topLeft();
  // The compositor sends a picture at the frame rate, each stream's newest image at its place; a stream
  // scaled by the desktop is brought to its logical size first.
  QString places;
  QString sources;
  for (std::size_t i = 0; i < streams.size() && i < pipeWireFds.size(); ++i) {
    const PortalStream& stream = streams[i];
    const QPoint place = stream.position - corner;
    places += QStringLiteral(" sink_%1::xpos=%2 sink_%1::ypos=%3").arg(i).arg(place.x()).arg(place.y());
    sources += QStringLiteral(
                   " pipewiresrc fd=%1 path=%2 always-copy=true ! videoconvert ! videoscale ! "
                   "video/x-raw,format=BGRx,width=%3,height=%4 ! mix.sink_%5")
                   .arg(pipeWireFds[i])
                   .arg(stream.node)
                   .arg(stream.size.width())
                   .arg(stream.size.height())
                   .arg(i);
  }
  return QStringLiteral("compositor name=mix background=black%1 ! videoconvert ! "
                        "video/x-raw,format=BGRx,width=%2,height=%3,framerate=%4/1 ! "
                        "appsink name=sink sync=false max-buffers=2 drop=true")
             .arg(places)
             .arg(box.width())
             .arg(box.height())
             .arg(std::max(1, framesPerSecond)) +
         sources;
}

class PipeWireScreenCapture::Stream {
 public:
  Stream(std::vector<int> fds, GstElement* pipeline, CaptureSettings settings,
         std::function<void(CapturedImage)> onImage)
      : fds_(std::move(fds)), pipeline_(pipeline), settings_(settings), onImage_(std::move(onImage)),
        inFlight_(std::make_shared<std::atomic<int>>(0)) {
    minimumIntervalNs_ = settings_.maxFramesPerSecond > 0 ? 1'000'000'000LL / settings_.maxFramesPerSecond : 0;
    // A little slack so that a source running at exactly the cap is not halved by jitter.
    minimumIntervalNs_ = minimumIntervalNs_ * 9 / 10;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Stream::onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    // A composed picture comes at the frame rate whether or not a stream sent anything: its inputs are
    // counted, so that only pictures with something new in them are handed out.
    if (GstElement* mix = gst_bin_get_by_name(GST_BIN(pipeline_), "mix")) {
      composed_ = true;
      gst_element_foreach_sink_pad(mix, &Stream::countInputs, this);
      gst_object_unref(mix);
    }
  }

  ~Stream() {
    if (starter_.joinable()) starter_.join();
    gst_element_set_state(pipeline_, GST_STATE_NULL);  // joins the streaming thread
    gst_object_unref(pipeline_);
    for (int fd : fds_) ::close(fd);
  }

  // From now on no image and no error is reported; returns once a report in progress is done.
  void silence() {
    std::lock_guard lock(deliveryMutex_);
    silenced_ = true;
    onError_ = nullptr;
  }

  // Starts the pipeline on a thread of its own: connecting to PipeWire can take up to 30 s when the
  // connection is broken, and the main thread must not wait for it (only a stop() during such a start
  // does). A failure comes to `onError`.
  void play(std::function<void(QString)> onError) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    onError_ = std::move(onError);
    gst_bus_set_sync_handler(bus, &Stream::onBusMessage, this, nullptr);
    gst_object_unref(bus);
    starter_ = std::thread([this] {
      if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        reportError(QStringLiteral("the PipeWire stream could not start"));
      }
    });
  }

 private:
  static GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) {
    static_cast<Stream*>(data)->deliver(gst_app_sink_pull_sample(sink));
    return GST_FLOW_OK;
  }

  static gboolean countInputs(GstElement*, GstPad* pad, gpointer data) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Stream::onInput, data, nullptr);
    return TRUE;
  }

  static GstPadProbeReturn onInput(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Stream*>(data)->inputs_.fetch_add(1);
    return GST_PAD_PROBE_OK;
  }

  // Whether a composed picture may hold something new: a stream sent an image since the last one handed
  // out, or that one came right after such an image (the compositor may have taken it into the next).
  bool composedChanged() {
    const std::int64_t inputs = inputs_.load();
    const bool changed = inputs != lastInputs_;
    if (!changed && !oneMore_) return false;
    oneMore_ = changed;
    lastInputs_ = inputs;
    return true;
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      const QString text = QString::fromUtf8(error ? error->message : "stream error");
      g_clear_error(&error);
      static_cast<Stream*>(data)->reportError(text);
    }
    return GST_BUS_DROP;
  }

  void reportError(const QString& text) {
    std::lock_guard lock(deliveryMutex_);
    if (onError_) onError_(text);
  }

  void deliver(GstSample* sample) {
    if (!sample) return;
    const std::int64_t now = monotonicNs();
    if ((lastImageNs_ != 0 && now - lastImageNs_ < minimumIntervalNs_) || inFlight_->load() >= settings_.inFlight ||
        (composed_ && !composedChanged())) {
      gst_sample_unref(sample);
      return;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
      gst_sample_unref(sample);
      return;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      gst_sample_unref(sample);
      return;
    }
    inFlight_->fetch_add(1);
    auto mapped = std::make_shared<MappedSample>();
    mapped->sample = sample;
    mapped->frame = frame;
    mapped->inFlight = inFlight_;
    lastImageNs_ = now;
    CapturedImage image;
    image.pixels = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0));
    image.width = GST_VIDEO_FRAME_WIDTH(&mapped->frame);
    image.height = GST_VIDEO_FRAME_HEIGHT(&mapped->frame);
    image.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0);
    image.timestampNs = now;
    image.keepAlive = std::move(mapped);
    std::lock_guard lock(deliveryMutex_);
    if (!silenced_) onImage_(std::move(image));
  }

  std::vector<int> fds_;
  GstElement* pipeline_;
  CaptureSettings settings_;
  std::function<void(CapturedImage)> onImage_;
  std::function<void(QString)> onError_;
  std::mutex deliveryMutex_;
  bool silenced_ = false;  // under deliveryMutex_
  std::thread starter_;
  std::shared_ptr<std::atomic<int>> inFlight_;
  std::int64_t minimumIntervalNs_ = 0;
  std::int64_t lastImageNs_ = 0;  // streaming thread only
  bool composed_ = false;
  std::atomic<std::int64_t> inputs_{0};  // images that reached the compositor
  std::int64_t lastInputs_ = -1;         // streaming thread only: as counted at the last picture handed out
  bool oneMore_ = false;                 // streaming thread only
};

PipeWireScreenCapture::PipeWireScreenCapture(std::shared_ptr<PortalRemoteDesktop> portal, bool withInput,
                                             unsigned remoteDesktopVersion)
    : portal_(std::move(portal)), withInput_(withInput), remoteDesktopVersion_(remoteDesktopVersion),
      alive_(std::make_shared<bool>(true)) {}

PipeWireScreenCapture::~PipeWireScreenCapture() {
  stop();
  releasePortal();
}

bool PipeWireScreenCapture::ownsSession() const {
  return portal_ && session_ != 0 && portal_->sessionSerial() == session_ &&
         portal_->state() != PortalRemoteDesktop::State::idle;
}

std::optional<CaptureDisplay> PipeWireScreenCapture::firstDisplay(QString* error) {
  const std::vector<CaptureDisplay> listed = displays(error);
  if (listed.empty()) return std::nullopt;
  return listed.front();
}

std::vector<CaptureDisplay> PipeWireScreenCapture::displays(QString* error) {
  if (!portal_) {
    if (error) *error = QStringLiteral("no desktop portal");
    return {};
  }
  if (ownsSession() && !portal_->streams().empty()) return portalstreams::displaysOf(portal_->streams());
  // The person picks the monitors in the desktop's dialog; what they picked comes with the portal's answer.
  CaptureDisplay display;
  display.name = portalstreams::singleDisplayName;
  return {display};
}

bool PipeWireScreenCapture::start(const CaptureDisplay& display, const CaptureSettings& settings,
                                  std::function<void(CapturedImage)> onImage, QString* error) {
  if (!portal_) {
    if (error) *error = QStringLiteral("no desktop portal");
    return false;
  }
  stopStream();
  gst_init(nullptr, nullptr);
  settings_ = settings;
  onImage_ = std::move(onImage);
  running_ = true;
  if (!ownsSession()) {
    startPortal();
  } else if (portal_->state() == PortalRemoteDesktop::State::running) {
    // Another display of the session the person agreed to: no new dialog.
    show(portalstreams::streamsShowing(display, portal_->streams()));
  }
  // Otherwise the dialog is still open: the first monitor is shown once the person has answered.
  return true;
}

void PipeWireScreenCapture::startPortal() {
  portal_->onStarted = [this, alive = std::weak_ptr<bool>(alive_)](const PortalStream&,
                                                                     const QDBusUnixFileDescriptor& pipeWire,
                                                                     bool /*control*/) {
    if (!alive.expired()) handleStarted(pipeWire);
  };
  portal_->onFailed = [this, alive = std::weak_ptr<bool>(alive_)](CaptureFailure failure) {
    if (!alive.expired()) reportFailure(failure);
  };
  PortalRemoteDesktop::Options options;
  options.withInput = withInput_;
  options.remoteDesktopVersion = remoteDesktopVersion_;
  portal_->start(options);
  session_ = portal_->sessionSerial();
}

void PipeWireScreenCapture::handleStarted(const QDBusUnixFileDescriptor& pipeWire) {
  if (!running_) return;  // stopped meanwhile: the session is released on the next turn
  const std::vector<PortalStream>& streams = portal_->streams();
  // The first monitor is shown first, whatever the supporter was shown before the person answered.
  const PortalStream first = streams.front();
  portal_->show({first});
  if (onDisplaySize) onDisplaySize(first.size);
  ++showGeneration_;
  beginStream({first}, {::fcntl(pipeWire.fileDescriptor(), F_DUPFD_CLOEXEC, 3)});
  if (streams.size() > 1) {
    postToMain([this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired() && running_ && onDisplaysChanged) onDisplaysChanged();
    });
  }
}

// Reads `shown` through fresh PipeWire connections of the running session, one per stream: the one of
// the stream shown before is still being torn down on a thread of its own.
void PipeWireScreenCapture::show(const std::vector<PortalStream>& shown) {
  portal_->show(shown);
  connectNext(std::make_shared<std::vector<int>>(), shown, ++showGeneration_);
}

void PipeWireScreenCapture::connectNext(std::shared_ptr<std::vector<int>> fds, std::vector<PortalStream> shown,
                                        int generation) {
  if (fds->size() == shown.size()) {
    beginStream(shown, *fds);
    return;
  }
  portal_->openPipeWireRemote([this, alive = std::weak_ptr<bool>(alive_), fds, shown,
                               generation](const QDBusUnixFileDescriptor& pipeWire) {
    const bool current = !alive.expired() && running_ && generation == showGeneration_;
    if (!current || !pipeWire.isValid()) {
      for (int fd : *fds) ::close(fd);
      if (current) reportFailure(CaptureFailure::unavailable);
      return;
    }
    fds->push_back(::fcntl(pipeWire.fileDescriptor(), F_DUPFD_CLOEXEC, 3));
    connectNext(fds, shown, generation);
  });
}

void PipeWireScreenCapture::beginStream(const std::vector<PortalStream>& shown, const std::vector<int>& pipeWireFds) {
  const bool anyBad = std::any_of(pipeWireFds.begin(), pipeWireFds.end(), [](int fd) { return fd < 0; });
  if (shown.empty() || anyBad || pipeWireFds.size() != shown.size()) {
    for (int fd : pipeWireFds) {
      if (fd >= 0) ::close(fd);
    }
    reportFailure(CaptureFailure::unavailable);
    return;
  }
  GError* parseError = nullptr;
  const QString text = shown.size() == 1
                           ? pipeWirePipelineDescription(pipeWireFds.front(), shown.front().node)
                           : composedPipelineDescription(pipeWireFds, shown, settings_.maxFramesPerSecond);
  const QByteArray description = text.toUtf8();
  GstElement* pipeline = gst_parse_launch(description.constData(), &parseError);
  if (!pipeline || parseError) {
    qWarning().noquote() << QStringLiteral("Capture-Fehler: ") +
                                QString::fromUtf8(parseError ? parseError->message : "no pipeline");
    g_clear_error(&parseError);
    if (pipeline) gst_object_unref(pipeline);
    for (int fd : pipeWireFds) ::close(fd);
    reportFailure(CaptureFailure::unavailable);
    return;
  }
  stream_ = std::make_unique<Stream>(pipeWireFds, pipeline, settings_, onImage_);
  auto onError = [alive = std::weak_ptr<bool>(alive_), this](const QString& text) {
    // A GStreamer thread: the failure is reported on the main thread.
    postToMain([alive, this, text] {
      if (alive.expired() || !running_) return;
      qWarning().noquote() << QStringLiteral("Capture-Fehler: ") + text;
      reportFailure(CaptureFailure::unavailable);
    });
  };
  stream_->play(onError);
}

void PipeWireScreenCapture::reportFailure(CaptureFailure failure) {
  if (!running_) return;
  stop();
  releasePortal();
  if (onFailed) onFailed(failure);
}

void PipeWireScreenCapture::stopStream() {
  ++showGeneration_;  // PipeWire connections still on their way are closed when they come
  if (stream_) {
    // Silenced now; torn down on a thread of its own, as a start still connecting to PipeWire may take
    // a while to give up and tearing down waits for it.
    stream_->silence();
    std::thread([stream = std::move(stream_)]() mutable { stream.reset(); }).detach();
  }
}

void PipeWireScreenCapture::stop() {
  running_ = false;
  stopStream();
  if (!ownsSession()) return;
  // Kept for a start() in this same turn (another display of the same session); released otherwise.
  postToMain([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired() && !running_) releasePortal();
  });
}

void PipeWireScreenCapture::releasePortal() {
  if (!ownsSession()) {
    session_ = 0;
    return;
  }
  session_ = 0;
  portal_->onStarted = nullptr;
  portal_->onFailed = nullptr;
  portal_->close();
}

}  // namespace korventa
