#pragma once
// One connection to the Wayland compositor named by WAYLAND_DISPLAY (a socket name in XDG_RUNTIME_DIR or
// an absolute path), with the globals that the wlroots backends use bound and the outputs described.
// Each user (probe, capture thread, input poster) opens its own: a connection is used by one thread.

#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_output;
struct wl_seat;
struct wl_shm;
struct zwlr_screencopy_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace korventa {

struct WlrOutput {
  wl_output* output = nullptr;
  zxdg_output_v1* xdgOutput = nullptr;
  std::uint32_t globalName = 0;
  QString name;  // e.g. "HEADLESS-1", "DP-1"; empty when the compositor names none
  // Logical position and size in the compositor's layout (what the pointer moves in).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // From wl_output itself: the current mode in pixels, the scale and the transform.
  int modeWidth = 0;
  int modeHeight = 0;
  int scale = 1;
  int transform = 0;
  bool hasLogicalSize = false;
};

class WlrConnection {
 public:
  // Connects and reads the registry and the outputs (two round trips). nullptr with `error` set when no
  // compositor answers.
  static std::unique_ptr<WlrConnection> open(QString* error);
  ~WlrConnection();
  WlrConnection(const WlrConnection&) = delete;
  WlrConnection& operator=(const WlrConnection&) = delete;

  wl_display* display() const { return display_; }
  wl_shm* shm() const { return shm_; }
  wl_seat* seat() const { return seat_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  std::uint32_t screencopyVersion() const { return screencopyVersion_; }
  zwlr_virtual_pointer_manager_v1* virtualPointer() const { return virtualPointer_; }
  std::uint32_t virtualPointerVersion() const { return virtualPointerVersion_; }
  zwp_virtual_keyboard_manager_v1* virtualKeyboard() const { return virtualKeyboard_; }
  // The outputs present now, fully described, in the order the compositor announced them: the first is
  // the first display. Outputs that come later are added, removed ones left out; the proxies stay valid
  // for the connection's life (a removed output's copies fail).
  std::vector<WlrOutput> outputs() const;
  // The outputs' bounding box in the layout (empty without outputs).
  QRect layoutBox() const;
  // An output came, went, or changed its mode, position or scale. Called while events are dispatched,
  // on the thread that dispatches them; not for the outputs described by open().
  std::function<void()> onOutputsChanged;

  // Reads and handles whatever the compositor has sent, without blocking. False once the connection
  // has failed (compositor gone, protocol error).
  bool dispatchPending();
  // Sends queued requests. False once the connection has failed.
  bool flush();
  bool failed() const;
  // Waits until the compositor has handled every request sent so far, at most `timeoutMs`. A
  // compositor drops what it has not read yet when a client disconnects, so a last request needs this.
  bool sync(int timeoutMs);

  struct OutputEntry;  // an output's proxies and description (defined with the listeners)
  // The listeners' ends of an output's description.
  static void onOutputDone(void* data, wl_output* output);
  static void onXdgOutputDone(void* data, zxdg_output_v1* output);

 private:
  WlrConnection() = default;
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
  void describeOutputs();
  void addOutput(std::uint32_t name, std::uint32_t version);
  void outputsChanged();

  wl_display* display_ = nullptr;
  bool broken_ = false;  // a write or read failed (the compositor went away)
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  zxdg_output_manager_v1* xdgOutputManager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::uint32_t screencopyVersion_ = 0;
  zwlr_virtual_pointer_manager_v1* virtualPointer_ = nullptr;
  std::uint32_t virtualPointerVersion_ = 0;
  zwp_virtual_keyboard_manager_v1* virtualKeyboard_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> announcedOutputs_;  // global name, version
  std::vector<std::unique_ptr<OutputEntry>> outputs_;  // entries never move: the listeners point at them
  bool described_ = false;  // open() has described the first outputs
};

// Logical size of an output without xdg-output: its mode divided by its scale, turned by a quarter
// turn when the transform says so (transforms 1, 3, 5, 7).
void logicalSizeFromMode(int modeWidth, int modeHeight, int scale, int transform, int* width, int* height);

}  // namespace korventa
