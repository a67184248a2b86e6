#include "screen/CaptureControl.h"

#include "input/RemoteInputInjector.h"
#include "platform/MainThread.h"
#include "screen/CaptureGeometry.h"
#include "stream/StreamAdaptationPolicy.h"

#include <QDebug>
#include <QPointF>
#include <QSizeF>

#include <iterator>
#include <utility>

namespace korventa {

namespace {

// Rows of a band of a captured image (plus the overlap with its neighbours): 128 rows of a 2560-pixel
// display are 1.3 MB.
constexpr int kCaptureBandRows = 128;

// Whether two capture areas cover the same pixels (names aside).
bool sameArea(const std::optional<CaptureDisplay>& a, const std::optional<CaptureDisplay>& b) {
  if (!a || !b) return !a && !b;
  return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

bool hasArea(const CaptureDisplay& area) { return area.width > 0 && area.height > 0; }

void logCaptureError(const QString& error) { qWarning().noquote() << QStringLiteral("Capture-Fehler: ") + error; }

CaptureSettings settingsFor(const CaptureDisplay& area) {
  CaptureSettings settings;
  settings.maxFramesPerSecond = 30;
  // The video source converts each image as it arrives and lets it go at once, so one buffer is enough;
  // a capture that can hands the image out in bands, so that the buffer is a band and not the whole
  // display in shared memory (1.5 MB instead of 14 MB at 2560x1440).
  settings.inFlight = 1;
  settings.bandRows = kCaptureBandRows;
  settings.bandOverlap =
      captureBandOverlap(QSize(area.width, area.height), std::end(StreamAdaptationPolicy::kScaleSteps)[-1]);
  settings.drawPointer = true;
  return settings;
}

}  // namespace

CaptureControl::CaptureControl(std::unique_ptr<ScreenCapture> capture, std::shared_ptr<RemoteInputInjector> injector)
    : capture_(std::move(capture)), injector_(std::move(injector)) {}

CaptureControl::~CaptureControl() = default;

template <class Report>
auto CaptureControl::whileRunning(Report report) {
  return [self = std::weak_ptr<CaptureControl*>(self_), report = std::move(report)](auto&&... arguments) {
    const std::shared_ptr<CaptureControl*> alive = self.lock();
    if (alive && !(*alive)->stopped_) report(**alive, std::forward<decltype(arguments)>(arguments)...);
  };
}

void CaptureControl::start() {
  if (stopped_ || !capture_ || running_) return;
  QString error;
  const std::vector<CaptureDisplay> listed = capture_->displays(&error);
  if (listed.empty()) {
    if (!error.isEmpty()) logCaptureError(error);
    return;
  }
  displays_.setDisplays(listed);
  watchCapture();
  beginCapture();
  announce();  // a channel that opened before the list was known learns it now
}

// A desktop that asks the person first knows the display only later, and may refuse or end the sharing.
void CaptureControl::watchCapture() {
  capture_->onDisplaySize = whileRunning([](CaptureControl& control, QSize size) { control.learnDisplaySize(size); });
  capture_->onFailed = whileRunning([](CaptureControl& control, CaptureFailure failure) {
    if (control.onFailed) control.onFailed(failure);
  });
  capture_->onDisplaysChanged = whileRunning([](CaptureControl& control) { control.refreshDisplays(); });
}

// Starts the capture of the shown area; the injector and the sent size follow it.
void CaptureControl::beginCapture() {
  const std::optional<CaptureDisplay> area = displays_.shownArea();
  if (!area) return;
  applyDisplaySize(QSize(area->width, area->height));
  placePointer(*area);
  const int generation = ++generation_;
  const std::weak_ptr<CaptureControl*> self = self_;
  QString error;
  const bool started = capture_->start(
      *area, settingsFor(*area),
      [self, generation](CapturedImage image) {
        // Capture thread: the image only travels to the main thread, which hands it on while running.
        postToMain([self, generation, image = std::move(image)] {
          if (const std::shared_ptr<CaptureControl*> alive = self.lock()) (*alive)->takeImage(generation, image);
        });
      },
      &error);
  if (!started) {
    logCaptureError(error);
    return;
  }
  running_ = true;
}

void CaptureControl::takeImage(int generation, const CapturedImage& image) {
  if (!stopped_ && generation == generation_ && onImage) onImage(image);
}

// Captures the shown area again after the choice or the desktop changed it (the sent size follows, and
// the encoder starts the new picture with a keyframe).
void CaptureControl::restartCapture() {
  if (stopped_ || !capture_) return;
  if (running_) capture_->stop();
  running_ = false;
  beginCapture();
}

void CaptureControl::applyDisplaySize(QSize displaySize) {
  if (displaySize.isEmpty()) return;
  displaySize_ = displaySize;
  injector_->setScreenSize(QSizeF(displaySize));
  if (onSentSize) onSentSize(sentSize());
}

QSize CaptureControl::sentSize() const {
  return captureSize(displaySize_, fullResolution_ ? kMaxFullResolutionWidth : kMaxSentWidth);
}

// Where the poster's coordinates begin for `area` (wlroots: it moves with the layout's corner).
void CaptureControl::placePointer(const CaptureDisplay& area) {
  if (hasArea(area)) injector_->setScreenOrigin(QPointF(capture_->pointerOrigin(area)));
}

void CaptureControl::setFullResolution(bool on) {
  if (stopped_ || fullResolution_ == on) return;
  fullResolution_ = on;
  if (!displaySize_.isEmpty() && onSentSize) onSentSize(sentSize());
  announce();
}

std::optional<QJsonObject> CaptureControl::announcement() const {
  if (displays_.displays().empty()) return std::nullopt;
  QJsonObject message = displays_.announcement();
  message.insert(QStringLiteral("fullResolution"), fullResolution_);
  return message;
}

void CaptureControl::announce() {
  if (const std::optional<QJsonObject> message = announcement(); message && onAnnouncement) onAnnouncement(*message);
}

void CaptureControl::selectDisplay(const QJsonObject& message) {
  if (stopped_) return;
  const std::optional<QString> id = DisplaySelection::decodeSelect(message);
  if (!id || *id == displays_.current()) return;
  const std::optional<CaptureDisplay> before = displays_.shownArea();
  if (!displays_.select(*id)) return;
  if (!sameArea(before, displays_.shownArea())) restartCapture();
  announce();
}

void CaptureControl::refreshDisplays() {
  QString error;
  const std::vector<CaptureDisplay> listed = capture_ ? capture_->displays(&error) : std::vector<CaptureDisplay>{};
  if (listed.empty() || listed == displays_.displays()) return;
  const std::optional<CaptureDisplay> before = displays_.shownArea();
  displays_.setDisplays(listed);
  const std::optional<CaptureDisplay> shown = displays_.shownArea();
  if (!sameArea(before, shown)) {
    restartCapture();
  } else if (shown) {
    placePointer(*shown);
  }
  announce();
}

// A desktop that asked the person first: its one display now has a size.
void CaptureControl::learnDisplaySize(QSize size) {
  applyDisplaySize(size);
  std::vector<CaptureDisplay> listed = displays_.displays();
  if (listed.size() != 1 || size.isEmpty()) return;
  listed.front().width = size.width();
  listed.front().height = size.height();
  displays_.setDisplays(listed);
  announce();
}

void CaptureControl::sendWholeImageNext() {
  if (capture_) capture_->sendWholeImageNext();
}

void CaptureControl::stop() {
  stopped_ = true;
  if (running_ && capture_) {
    std::shared_ptr<ScreenCapture> running(std::move(capture_));
    postToMain([running] { running->stop(); });
  }
  running_ = false;
}

}  // namespace korventa
