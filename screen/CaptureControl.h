#pragma once
// What the screen-sharing peer captures and how big it is sent: the capture of the shown display
// (DisplaySelection), restarted when the supporter chooses another area or the desktop's displays change
// (a shown display that goes away gives way to the first), the full-resolution choice, the displays'
// announcement, and the end of the capture. The injector follows the shown area (its size and where the
// poster's coordinates begin).
//
// Reports go through the slots below, each on the main thread:
// - onImage: a captured image (or band) of the running capture; images of an earlier capture are
//   dropped. The image's buffer goes back to the capture once the slot lets it go.
// - onSentSize: the size at which the shown area is to be sent, whenever it changes or becomes known.
// - onAnnouncement: {"kind":"displays",...,"fullResolution":...} once the displays are known, and again
//   whenever they, the shown area or the full-resolution choice change.
// - onFailed: the capture cannot go on (the desktop refused or ended the sharing).
// A capture that cannot start logs one line "Capture-Fehler: <reason>" and stays stopped.
//
// Threads: every member runs on the main thread. The capture hands its images over from its own thread;
// they cross to the main thread before onImage.

#include "platform/ScreenCapture.h"
#include "screen/DisplaySelection.h"

#include <QJsonObject>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

namespace korventa {

class RemoteInputInjector;

class CaptureControl {
 public:
  CaptureControl(std::unique_ptr<ScreenCapture> capture, std::shared_ptr<RemoteInputInjector> injector);
  // A capture still running stops with its owner (the capture's own destructor).
  ~CaptureControl();

  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Lists the displays and captures the first one. Does nothing after stop(), while a capture runs, or
  // when the desktop lists none.
  void start();
  // The supporter's {"kind":"selectDisplay",...}: captures the chosen area (a restart only when it covers
  // other pixels) and announces the choice; an unknown, malformed or current id changes nothing.
  void selectDisplay(const QJsonObject& message);
  // The supporter's full-resolution choice: the shown area at its own size (up to 3840 wide) or at most
  // 1920 wide.
  void setFullResolution(bool on);
  // The consumer could not take an image in: the next one goes out whole.
  void sendWholeImageNext();
  // Ends the capture for good: the running capture is stopped from the main queue (this does not wait
  // for it), a start still to come does not begin, and nothing is reported any more.
  void stop();

  // What a channel that opens now is told; nullopt while no display is known.
  std::optional<QJsonObject> announcement() const;

  std::function<void(const CapturedImage& image)> onImage;
  std::function<void(QSize sentSize)> onSentSize;
  std::function<void(const QJsonObject& announcement)> onAnnouncement;
  std::function<void(CaptureFailure failure)> onFailed;

 private:
  void watchCapture();
  void beginCapture();
  void restartCapture();
  void applyDisplaySize(QSize displaySize);
  QSize sentSize() const;
  void placePointer(const CaptureDisplay& area);
  void announce();
  void refreshDisplays();
  void learnDisplaySize(QSize size);
  void takeImage(int generation, const CapturedImage& image);
  // A report of the capture that still counts: `this` exists and has not stopped.
  template <class Report>
  auto whileRunning(Report report);

  std::unique_ptr<ScreenCapture> capture_;  // until stop() hands it to its stop task
  std::shared_ptr<RemoteInputInjector> injector_;
  bool running_ = false;  // a started capture that nobody has stopped yet
  bool stopped_ = false;
  DisplaySelection displays_;   // what the desktop has and which of it is shown
  QSize displaySize_;           // of the shown area, as the capture last told it
  bool fullResolution_ = false;  // the supporter asked for the shown area at its own size
  int generation_ = 0;          // counts capture starts: images of an earlier one are dropped
  // Held only by this object: reports queued for a control that is gone find it expired.
  std::shared_ptr<CaptureControl*> self_ = std::make_shared<CaptureControl*>(this);
};

}  // namespace korventa
