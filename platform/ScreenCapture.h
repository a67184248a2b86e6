#pragma once
// The system's screen capture, as the screen-sharing peer needs it: list the displays, then deliver
// images of one of them, or of any area of the desktop (with the pointer drawn in), on a capture thread
// until stopped; report when the displays change.

#include "platform/MainThread.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korventa {

// One captured image: 32-bit pixels, bytes B,G,R,X in memory (X undefined: read it as BGRx), `stride`
// bytes per row. The pixels
// stay valid while `keepAlive` (or a copy of it) is held; releasing the last copy returns the buffer to the
// capture's pool. At most `CaptureSettings::inFlight` images are out at once; when all are out, the
// capture skips frames until one comes back.
struct CapturedImage {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::int64_t timestampNs = 0;  // monotonic, nanoseconds
  std::shared_ptr<const void> keepAlive;
  // The parts that differ from the previous image this capture handed out, in the image's coordinates
  // (they may overlap and reach past the image). Empty means unknown: treat the whole image as changed
  // (the first image of a capture, and every image of a backend that does not track changes). A consumer
  // that skips an image must treat the next one as wholly changed.
  std::vector<QRect> changed;
  // A capture in bands (CaptureSettings::bandRows) hands out each image as one of these per band that
  // holds changed rows, top to bottom: `pixels` then points at row `bandTop` of the image, and only rows
  // [bandTop, bandTop + bandRows) may be read (`width`, `height` and `changed` are the whole image's).
  // Each band also holds `CaptureSettings::bandOverlap` rows of its neighbours, for a scaler that reads
  // around a row. `firstBand` begins an image and `lastBand` ends it. A whole image has bandRows 0 (all its
  // rows) and both set.
  int bandTop = 0;
  int bandRows = 0;
  bool firstBand = true;
  bool lastBand = true;

  int heldTop() const { return bandRows > 0 ? bandTop : 0; }
  int heldRows() const { return bandRows > 0 ? bandRows : height; }
};

// Why a capture cannot go on; the window says it in the person's words.
enum class CaptureFailure {
  cancelled,    // the person cancelled the desktop's dialog
  refused,      // the desktop refused (or answered with nothing to share)
  ended,        // the desktop ended the sharing
  unavailable,  // the desktop's sharing could not be reached or gave no stream
};

struct CaptureDisplay {
  QString name;
  int x = 0;  // position on the root window
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;  // the system marks it as the main display

  bool operator==(const CaptureDisplay&) const = default;
};

struct CaptureSettings {
  int maxFramesPerSecond = 30;
  int inFlight = 4;
  bool drawPointer = true;
  // Above 0: a backend that can hands out images in bands of this many rows plus `bandOverlap` rows on
  // each side (see CapturedImage), for a consumer that converts each band as it comes; backends that
  // cannot hand out whole images. `inFlight` then counts bands, and at least two are kept, so that the
  // next band is grabbed while the last one is converted.
  int bandRows = 0;
  int bandOverlap = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The first display the system lists (the whole root window when it lists none); nullopt with
  // `error` set when the display server cannot be reached.
  virtual std::optional<CaptureDisplay> firstDisplay(QString* error) = 0;

  // Every display the system lists, in its order, the first being the one firstDisplay() answers; empty
  // with `error` set when the display server cannot be reached. A backend that knows only one display
  // lists firstDisplay().
  virtual std::vector<CaptureDisplay> displays(QString* error) {
    std::optional<CaptureDisplay> first = firstDisplay(error);
    return first ? std::vector<CaptureDisplay>{*first} : std::vector<CaptureDisplay>{};
  }

  // Where the top-left corner of `area` lies in the coordinates of the system's input poster. On X11 the
  // pointer moves on the whole desktop, so it is the area's own position; on wlroots it moves over the
  // outputs' bounding box, so it is the offset from that box's corner; a backend whose pointer is bound
  // to the shared output answers 0,0.
  virtual QPoint pointerOrigin(const CaptureDisplay& /*area*/) const { return {}; }

  // Starts capturing `display` at its own size. `onImage` runs on the capture thread, once per image,
  // only when the screen or the pointer changed since the last image (and once at the start). Returns
  // false with `error` set when the capture cannot start.
  virtual bool start(const CaptureDisplay& display, const CaptureSettings& settings,
                     std::function<void(CapturedImage)> onImage, QString* error) = 0;

  // Stops the capture thread and releases the display connection and shared memory; waits until
  // `onImage` will not be called again. Harmless twice and before start().
  virtual void stop() = 0;

  // The next image goes out whole (every band of it), as if everything had changed: for a consumer that
  // could not take an image in. A backend that always hands out whole images has nothing to do.
  virtual void sendWholeImageNext() {}

  // Reports of a capture whose display becomes known only after start() has returned (a desktop that
  // first asks the person what to share: firstDisplay() then answers an empty size). Set them before
  // start(); they come on the main thread and never after stop().
  // The shared display's size is known (or has changed).
  std::function<void(QSize displaySize)> onDisplaySize;
  // The capture cannot go on (the person cancelled the desktop's dialog, the desktop refused or ended the
  // sharing).
  std::function<void(CaptureFailure failure)> onFailed;
  // The displays may have changed (one added, removed, moved or resized): ask displays() again. Set it
  // before start(); it comes on the main thread, only while a capture runs, never after stop().
  std::function<void()> onDisplaysChanged;

 protected:
  // For backends whose capture thread notices layout changes: a report to call there, which reaches
  // onDisplaysChanged on the main thread as long as `live` (held by the capture) exists and is true.
  std::function<void()> displaysChangedRelay(std::weak_ptr<const std::atomic<bool>> live) {
    return [this, live = std::move(live)] {
      postToMain([this, live] {
        const std::shared_ptr<const std::atomic<bool>> token = live.lock();
        if (token && token->load() && onDisplaysChanged) onDisplaysChanged();
      });
    };
  }
};

}  // namespace korventa
