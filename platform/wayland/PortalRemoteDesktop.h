#pragma once
// One remote-desktop session with the desktop portal (xdg-desktop-portal; GNOME and KDE implement it):
// the desktop shows its own dialog, the person picks what to share and whether the supporter may control,
// and the portal hands out a PipeWire stream of the screen and accepts input for the session.
//
// Sequence (each step waits for the previous one's Response):
//   RemoteDesktop CreateSession → RemoteDesktop SelectDevices (keyboard + pointer) → ScreenCast
//   SelectSources (one monitor, pointer embedded) → RemoteDesktop Start → ScreenCast OpenPipeWireRemote.
// Without RemoteDesktop (watch only) the session is a ScreenCast one and SelectDevices is left out.
// Every portal call answers through a Request object; its Response signal is subscribed before the call
// (at the path the portal derives from our bus name and the call's handle_token), so a fast answer is
// never missed. Session::Closed (the desktop ending the session, e.g. when the screen locks) ends it.
//
// Where RemoteDesktop is version 2 or newer the grant may be kept: the restore token of the last Start is
// handed to `saveRestoreToken` and offered again through `loadRestoreToken`, so the desktop asks once.
//
// Main thread only. Reports come from the event loop, never from inside start() or close().

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include "platform/ScreenCapture.h"
#include "platform/wayland/PortalStreams.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korventa {

class PortalRemoteDesktop : public QObject {
  Q_OBJECT

 public:
  enum class State { idle, starting, running };

  struct Options {
    bool withInput = true;             // a RemoteDesktop session (else ScreenCast only)
    std::uint32_t remoteDesktopVersion = 1;  // from the probe; 2+ can keep the grant
  };

  explicit PortalRemoteDesktop(QDBusConnection bus, QObject* parent = nullptr);
  ~PortalRemoteDesktop() override;

  // The session is running: `stream` is the first shared monitor in display order (streams() has them
  // all), `pipeWire` the PipeWire connection to read it
  // through, `control` whether the person let the supporter control (pointer and keyboard granted).
  std::function<void(const PortalStream& stream, const QDBusUnixFileDescriptor& pipeWire, bool control)>
      onStarted;
  // The session has started and the person's answer is known: `control` false when they allowed watching
  // only. Comes after onStarted, for whoever shows the answer (onStarted belongs to the capture).
  std::function<void(bool control)> onControlAnswered;
  // The session could not start or has ended from the desktop's side, and why.
  std::function<void(CaptureFailure failure)> onFailed;
  // Kept grant of the desktop (RemoteDesktop version 2+). Both may stay empty.
  std::function<QString()> loadRestoreToken;
  std::function<void(const QString& token)> saveRestoreToken;

  // Begins a new session; a running or starting one is closed first.
  void start(Options options);
  // Ends the session with the portal. Harmless when idle.
  void close();

  State state() const { return state_; }
  // Counts the sessions start() began: tells whoever began one whether the portal still holds it.
  std::uint64_t sessionSerial() const { return sessionSerial_; }
  // Running with pointer and keyboard granted.
  bool canControl() const;
  // The shown stream (the first one while all are shown); nullopt unless running.
  std::optional<PortalStream> stream() const;
  // Every stream of the running session, in display order (PortalStreams.h); empty otherwise.
  const std::vector<PortalStream>& streams() const { return streams_; }
  // What the supporter is shown, where pointer positions go (pointerTarget()): one stream or several side
  // by side. Unknown nodes are left out; an empty choice shows them all. Reset when a session starts.
  void show(const std::vector<PortalStream>& shown);
  const std::vector<PortalStream>& shownStreams() const { return shown_; }
  // Another PipeWire connection of the running session, e.g. to read another stream while the first
  // connection is still being torn down; `done` gets an invalid descriptor when the portal refuses.
  void openPipeWireRemote(std::function<void(const QDBusUnixFileDescriptor& pipeWire)> done);
  // The last session that started (with input asked for) came without pointer and keyboard: the person
  // allowed watching only. Cleared when a session starts with them.
  bool lastAnswerWithheldControl() const { return lastAnswerWithheldControl_; }

  // Input of a running session; dropped otherwise. `x`, `y` in the shown area's logical coordinates (its
  // top-left corner 0,0), sent to the stream they land on. Each call
  // waits for the portal's answer (at most 1 s), so the events reach the desktop in order.
  void notifyPointerMotionAbsolute(double x, double y);
  void notifyPointerButton(std::int32_t evdevButton, bool pressed);
  void notifyPointerAxisDiscrete(std::uint32_t axis, std::int32_t steps);
  void notifyKeyboardKeycode(std::int32_t evdevKeycode, bool pressed);
  void notifyKeyboardKeysym(std::int32_t keysym, bool pressed);

 private slots:
  void handleResponse(uint response, const QVariantMap& results);
  void handleSessionClosed(const QVariantMap& details);

 private:
  using ResponseHandler = void (PortalRemoteDesktop::*)(const QVariantMap& results);

  void request(const QString& interface, const QString& method, QList<QVariant> arguments,
               QVariantMap options, ResponseHandler onSuccess);
  QString requestPath(const QString& token) const;
  void subscribeResponse(const QString& path);
  void unsubscribeResponse();
  void afterCreateSession(const QVariantMap& results);
  void selectSources(const QVariantMap& results);
  void startSession(const QVariantMap& results);
  void afterStart(const QVariantMap& results);
  void openFirstPipeWireRemote();
  void fail(CaptureFailure failure);
  void notify(const QString& method, QList<QVariant> arguments);
  void reset();

  QDBusConnection bus_;
  Options options_;
  State state_ = State::idle;
  quint64 tokenCounter_ = 0;
  std::uint64_t sessionSerial_ = 0;
  QString sessionHandle_;
  QString pendingRequestPath_;
  ResponseHandler pendingHandler_ = nullptr;
  std::vector<PortalStream> streams_;
  std::vector<PortalStream> shown_;
  std::uint32_t devices_ = 0;
  bool inputErrorLogged_ = false;
  bool lastAnswerWithheldControl_ = false;
};

}  // namespace korventa
