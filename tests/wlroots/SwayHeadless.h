#pragma once
// A headless sway of the test's own: started as user 65534 (sway refuses to run as root) with the
// pixman renderer and no input devices, in a fresh runtime directory, with one output of the given size
// and a US keyboard layout. Root clients (the test) reach its socket through an absolute path. Also
// the test's Wayland client window (WaylandTestClient) as a process whose report lines can be awaited.

#include <QProcess>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korventa::test {

class SwayHeadless {
 public:
  // An output of the compositor: its name, mode, position in the layout, when set a solid background
  // colour ("#rrggbb", painted by swaybg), and its scale (2 for a HiDPI screen: the layout then gives it
  // half its mode in each direction).
  struct Output {
    QString name;
    QSize size;
    QPoint position;
    QString background;
    int scale = 1;
  };

  explicit SwayHeadless(QSize outputSize = {1280, 720});
  // Several outputs. With `nestedIn` (the socket of another sway) this sway runs on wlroots' Wayland
  // backend inside it, each output being a window there, so an output goes away when its window is
  // closed (headless outputs of sway 1.7 can be added but neither removed nor disabled); sizes then
  // follow the window, positions the outputs' order.
  explicit SwayHeadless(std::vector<Output> outputs, QString nestedIn = {});
  ~SwayHeadless();
  SwayHeadless(const SwayHeadless&) = delete;
  SwayHeadless& operator=(const SwayHeadless&) = delete;

  // Starts sway and waits for its socket; false with `error` set when it cannot run.
  bool start(QString* error);
  // Absolute path of the compositor's socket: the value for WAYLAND_DISPLAY.
  QString socketPath() const { return socketPath_; }
  // Sets WAYLAND_DISPLAY of this process to the socket (the backends read it).
  void exportDisplay() const;
  bool running() const { return process_.state() == QProcess::Running; }
  // Ends sway (as when the person's session ends).
  void stop();
  qint64 pid() const { return process_.processId(); }
  // Runs `swaymsg` against this sway; false with `output` holding what it said when it failed.
  bool command(const QStringList& arguments, QString* output = nullptr) const;

 private:
  QString configText() const;
  std::vector<Output> outputs_;
  QString nestedIn_;
  QTemporaryDir runtimeDir_;
  QProcess process_;
  QString socketPath_;
};

class WaylandTestClient {
 public:
  WaylandTestClient() = default;
  ~WaylandTestClient();
  WaylandTestClient(const WaylandTestClient&) = delete;
  WaylandTestClient& operator=(const WaylandTestClient&) = delete;

  // Starts the window on `socketPath` and waits until it has painted fullscreen at `size`.
  bool start(const QString& socketPath, QSize size, QString* error);
  // Starts another Wayland program of the tests the same way (Qt's wayland platform, no X display),
  // without waiting for anything.
  bool startProgram(const QString& program, const QString& socketPath, QString* error);
  void send(const QString& command);
  // Waits until a report line for which `match` holds arrives (lines before it are kept in `lines()`).
  std::optional<QString> waitFor(const std::function<bool(const QString&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Report lines received so far (reading what has arrived), and forgetting them.
  QStringList lines();
  void clear();
  qint64 pid() const { return process_.processId(); }

 private:
  void readAvailable();
  QProcess process_;
  QStringList lines_;
  QByteArray partial_;
};

}  // namespace korventa::test
