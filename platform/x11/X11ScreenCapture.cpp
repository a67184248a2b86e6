#include "platform/x11/X11ScreenCapture.h"

#include "platform/capture/CaptureBufferPool.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QRect>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

namespace korventa {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool intersects(const Rect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

// Opens the display named by DISPLAY and finds its default screen.
Connection openDisplay(xcb_screen_t** screen, QString* error) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    if (error) *error = QStringLiteral("Kein X-Display angegeben (DISPLAY ist leer)");
    return {};
  }
  int screenNumber = 0;
  Connection connection(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0) {
    if (error) *error = QStringLiteral("X-Display \"%1\" lässt sich nicht öffnen").arg(QString::fromLocal8Bit(name));
    return {};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) {
    if (error) *error = QStringLiteral("X-Display \"%1\" hat keinen Bildschirm %2")
                            .arg(QString::fromLocal8Bit(name))
                            .arg(screenNumber);
    return {};
  }
  *screen = it.data;
  return connection;
}

bool hasExtension(xcb_connection_t* c, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
  return data != nullptr && data->present != 0;
}

QString atomName(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return QString::fromUtf8(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// RandR 1.5 or later, which lists monitors; false when RandR is missing or older.
bool hasRandrMonitors(xcb_connection_t* c) {
  if (!hasExtension(c, &xcb_randr_id)) return false;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

// The RandR monitors that have an area, in the server's order; empty when RandR is missing, too old or
// lists none.
std::vector<CaptureDisplay> listMonitors(xcb_connection_t* c, xcb_window_t root) {
  std::vector<CaptureDisplay> displays;
  if (!hasRandrMonitors(c)) return displays;
  Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!monitors) return displays;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (m->width == 0 || m->height == 0) continue;
    CaptureDisplay display;
    display.name = atomName(c, m->name);
    display.x = m->x;
    display.y = m->y;
    display.width = m->width;
    display.height = m->height;
    display.primary = m->primary != 0;
    displays.push_back(display);
  }
  return displays;
}

// One shared-memory segment that the X server writes a screen image into. The process keeps its
// mapping until the last holder lets go of it; the segment itself is marked for removal as soon as the
// server has attached it, so it disappears with the last mapping even if the process dies.
struct ShmSegment {
  int id = -1;
  std::uint8_t* memory = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t seg = 0;
  bool attachedToServer = false;

  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() {
    if (memory != nullptr) shmdt(memory);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);  // no-op when already marked
  }
};

// MIT-SHM, DAMAGE and XFIXES, the last two in versions that know what the capture asks of them.
bool checkExtensions(xcb_connection_t* c, QString* error) {
  for (auto [extension, label] : {std::pair{&xcb_shm_id, "MIT-SHM"}, std::pair{&xcb_damage_id, "DAMAGE"},
                                  std::pair{&xcb_xfixes_id, "XFIXES"}}) {
    if (!hasExtension(c, extension)) {
      if (error) *error = QStringLiteral("Dem X-Display fehlt die Erweiterung %1").arg(QLatin1String(label));
      return false;
    }
  }
  // Both extensions must be told which version the client speaks before their first use.
  Reply<xcb_xfixes_query_version_reply_t> xfixes(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  Reply<xcb_damage_query_version_reply_t> damage(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!xfixes || xfixes->major_version < 2 || !damage) {
    if (error) *error = QStringLiteral("XFIXES oder DAMAGE des X-Displays ist zu alt");
    return false;
  }
  return true;
}

// A shared-memory segment of `bytes` that the X server has attached; nullptr with `error` set when the
// system or the server refuses.
std::shared_ptr<ShmSegment> attachSegment(xcb_connection_t* c, std::size_t bytes, QString* error) {
  auto segment = std::make_shared<ShmSegment>();
  segment->size = bytes;
  segment->id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment->id < 0) {
    if (error) *error = QStringLiteral("Gemeinsamer Speicher für das Bild: %1").arg(systemError(errno));
    return nullptr;
  }
  void* memory = shmat(segment->id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    if (error) *error = QStringLiteral("Gemeinsamer Speicher für das Bild: %1").arg(systemError(errno));
    return nullptr;
  }
  segment->memory = static_cast<std::uint8_t*>(memory);
  segment->seg = xcb_generate_id(c);
  Reply<xcb_generic_error_t> attachError(xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg, segment->id, 0)));
  shmctl(segment->id, IPC_RMID, nullptr);
  if (attachError) {
    if (error) *error = QStringLiteral("Das X-Display kann den gemeinsamen Speicher nicht nutzen (X-Fehler %1)")
                            .arg(attachError->error_code);
    return nullptr;
  }
  segment->attachedToServer = true;
  return segment;
}

// Reads the pixel layout of the screen's root depth; BGRx in memory needs 32 bits per pixel, the
// usual RGB masks and little-endian image byte order.
bool checkPixelLayout(const xcb_setup_t* setup, const xcb_screen_t* screen, int* bitsPerPixel,
                      int* scanlinePad, QString* error) {
  int bpp = 0;
  int pad = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      bpp = it.data->bits_per_pixel;
      pad = it.data->scanline_pad;
    }
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  const bool ok = bpp == 32 && pad > 0 && visual != nullptr && visual->red_mask == 0xff0000 &&
                  visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff &&
                  setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  if (!ok && error) {
    *error = QStringLiteral("Nicht unterstütztes Pixelformat des X-Displays (Tiefe %1, %2 Bit je Pixel)")
                 .arg(screen->root_depth)
                 .arg(bpp);
  }
  *bitsPerPixel = bpp;
  *scanlinePad = pad;
  return ok;
}

}  // namespace

void drawPointer(std::uint8_t* pixels, int width, int height, int stride, const PointerImage& pointer,
                 int x, int y) {
  if (pixels == nullptr || pointer.width <= 0 || pointer.height <= 0 ||
      pointer.argb.size() < static_cast<std::size_t>(pointer.width) * pointer.height) {
    return;
  }
  const int left = x - pointer.xhot;
  const int top = y - pointer.yhot;
  const int fromCol = std::max(0, -left);
  const int toCol = std::min(pointer.width, width - left);
  const int fromRow = std::max(0, -top);
  const int toRow = std::min(pointer.height, height - top);
  for (int row = fromRow; row < toRow; ++row) {
    const std::uint32_t* src = pointer.argb.data() + static_cast<std::size_t>(row) * pointer.width;
    std::uint8_t* dst = pixels + static_cast<std::ptrdiff_t>(top + row) * stride;
    for (int col = fromCol; col < toCol; ++col) {
      const std::uint32_t p = src[col];
      const unsigned alpha = p >> 24;
      if (alpha == 0 && (p & 0xffffff) == 0) continue;
      const unsigned inverse = 255 - alpha;
      std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(left + col) * 4;
      // Premultiplied source over destination, byte order B, G, R; the fourth byte stays.
      const unsigned channels[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};
      for (int c = 0; c < 3; ++c) {
        const unsigned blended = channels[c] + (out[c] * inverse + 127) / 255;
        out[c] = static_cast<std::uint8_t>(std::min(blended, 255u));
      }
    }
  }
}

// Everything of one capture from start() to stop(): the X connection, the buffers and the thread.
// The layout report (setOnLayoutChange) comes after events that may have changed the monitors (RandR
// changes, and the root window's ConfigureNotify, which the server also sends when a monitor is set or
// deleted).
class X11ScreenCapture::Loop final : public CaptureLoop {
 public:
  ~Loop() override { close(); }

  bool open(const CaptureDisplay& display, const CaptureSettings& settings,
            std::function<void(CapturedImage)> onImage, QString* error) override;
  void requestWholeImage() {
    wholeImageRequested_ = true;
    if (waker()) waker()->wake();
  }

 private:
  void run() override;
  void release() override;
  bool chooseArea(const CaptureDisplay& display, QString* error);
  bool makeBuffers(QString* error);
  bool watchScreen(QString* error);
  bool drainEvents(bool queuedOnly);
  void pollPointer();
  bool captureFrame(std::size_t index);
  std::vector<QRect> takeChanges(const std::optional<xcb_xfixes_fetch_region_cookie_t>& partsCookie,
                                 bool* areaDamaged);
  void readPointer(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& cursorCookie,
                   const std::optional<xcb_query_pointer_cookie_t>& pointerCookie);
  QRect pointerRect() const;
  xcb_shm_get_image_cookie_t requestGrab(std::size_t index, int top, int rows);
  bool grab(std::size_t index, int top, int rows);
  void handOut(std::size_t index, CapturedImage image);
  bool handOutBands(std::size_t firstIndex, const std::vector<QRect>& changed, std::int64_t timestamp);
  std::vector<std::pair<int, int>> bandsHolding(const std::vector<QRect>& changed) const;
  std::optional<std::size_t> waitForFreeBuffer();
  std::optional<std::size_t> freeBuffer();
  void selectLayoutEvents();
  bool isLayoutEvent(std::uint8_t type) const;

  Connection connection_;
  xcb_window_t root_ = 0;
  Rect area_;
  Rect rootArea_;
  int stride_ = 0;
  CaptureSettings settings_;
  // Images go out in bands of this many rows plus the overlap on each side (0: whole images).
  int bandRows_ = 0;
  int bandOverlap_ = 0;
  std::function<void(CapturedImage)> onImage_;

  std::vector<std::shared_ptr<ShmSegment>> buffers_;
  std::shared_ptr<CaptureBufferPool> pool_;
  std::size_t maxOut_ = 1;

  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t damageParts_ = 0;  // the damage taken out for each image, fetched as rectangles
  std::uint8_t damageEvent_ = 0;
  std::uint8_t cursorEvent_ = 0;
  int randrFirstEvent_ = -1;  // -1: no RandR events selected

  // Capture-thread state.
  bool firstImage_ = true;
  bool screenDamaged_ = false;
  bool pointerChanged_ = false;
  bool pointerImageStale_ = true;
  bool pointerOnScreen_ = false;
  int pointerX_ = std::numeric_limits<int>::min();
  int pointerY_ = std::numeric_limits<int>::min();
  PointerImage pointerImage_;
  // Where the pointer was drawn into the last image handed out, in the area's coordinates (empty: not
  // drawn); the next image reports it as changed, as the pointer has left it or is drawn again.
  QRect drawnPointer_;
  // The next image is reported as changed everywhere: damage was taken out for an image that never went
  // out.
  bool changesLost_ = false;

  std::atomic<bool> wholeImageRequested_{false};
};

bool X11ScreenCapture::Loop::open(const CaptureDisplay& display, const CaptureSettings& settings,
                                     std::function<void(CapturedImage)> onImage, QString* error) {
  settings_ = settings;
  settings_.maxFramesPerSecond = std::max(1, settings.maxFramesPerSecond);
  settings_.inFlight = std::max(1, settings.inFlight);
  onImage_ = std::move(onImage);

  xcb_screen_t* screen = nullptr;
  connection_ = openDisplay(&screen, error);
  if (!connection_) return false;
  xcb_connection_t* c = connection_.get();
  root_ = screen->root;
  rootArea_ = Rect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  if (!chooseArea(display, error) || !checkExtensions(c, error)) return false;

  int bitsPerPixel = 0;
  int scanlinePad = 0;
  if (!checkPixelLayout(xcb_get_setup(c), screen, &bitsPerPixel, &scanlinePad, error)) return false;
  stride_ = ((area_.width * bitsPerPixel + scanlinePad - 1) / scanlinePad) * scanlinePad / 8;
  return openWaker(error) && makeBuffers(error) && watchScreen(error);
}

bool X11ScreenCapture::Loop::chooseArea(const CaptureDisplay& display, QString* error) {
  const Rect wanted{display.x, display.y, display.width, display.height};
  if (wanted.width <= 0 || wanted.height <= 0 || wanted.x < 0 || wanted.y < 0 ||
      wanted.x + wanted.width > rootArea_.width || wanted.y + wanted.height > rootArea_.height) {
    if (error) {
      *error = QStringLiteral("Der Bereich %1x%2+%3+%4 liegt nicht im Bildschirm (%5x%6)")
                   .arg(wanted.width).arg(wanted.height).arg(wanted.x).arg(wanted.y)
                   .arg(rootArea_.width).arg(rootArea_.height);
    }
    return false;
  }
  area_ = wanted;
  return true;
}

// Every image or band a consumer holds needs its own buffer; the capture never writes into one that is
// out. A band's buffer has a spare row, for scalers that read a little past the end of a row.
bool X11ScreenCapture::Loop::makeBuffers(QString* error) {
  maxOut_ = static_cast<std::size_t>(settings_.inFlight);
  if (settings_.bandRows > 0 && settings_.bandRows < area_.height) {
    bandRows_ = settings_.bandRows;
    bandOverlap_ = std::max(0, settings_.bandOverlap);
    maxOut_ = std::max<std::size_t>(maxOut_, 2);
  }
  const int bufferRows = bandRows_ > 0 ? std::min(area_.height, bandRows_ + 2 * bandOverlap_) + 1 : area_.height;
  const std::size_t bytes = static_cast<std::size_t>(stride_) * bufferRows;
  for (std::size_t i = 0; i < maxOut_; ++i) {
    std::shared_ptr<ShmSegment> segment = attachSegment(connection_.get(), bytes, error);
    if (!segment) return false;
    buffers_.push_back(std::move(segment));
  }
  pool_ = std::make_shared<CaptureBufferPool>(buffers_.size(), waker());
  return true;
}

// Asks for the screen's damage, the pointer's image changes and the layout's changes.
bool X11ScreenCapture::Loop::watchScreen(QString* error) {
  xcb_connection_t* c = connection_.get();
  damage_ = xcb_generate_id(c);
  Reply<xcb_generic_error_t> damageError(
      xcb_request_check(c, xcb_damage_create_checked(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
  if (damageError) {
    damage_ = 0;
    if (error) *error = QStringLiteral("DAMAGE des X-Displays verweigert (X-Fehler %1)").arg(damageError->error_code);
    return false;
  }
  damageParts_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, damageParts_, 0, nullptr);
  damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
  cursorEvent_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  if (settings_.drawPointer) {
    xcb_xfixes_select_cursor_input(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  selectLayoutEvents();
  xcb_flush(c);
  if (xcb_connection_has_error(c) != 0) {
    if (error) *error = QStringLiteral("Die Verbindung zum X-Display brach ab");
    return false;
  }
  return true;
}

void X11ScreenCapture::Loop::selectLayoutEvents() {
  xcb_connection_t* c = connection_.get();
  // Each client has its own event mask on the root window: this one asks only for structure changes.
  const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &structure);
  if (!hasRandrMonitors(c)) return;
  xcb_randr_select_input(c, root_,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
  randrFirstEvent_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
}

bool X11ScreenCapture::Loop::isLayoutEvent(std::uint8_t type) const {
  if (type == XCB_CONFIGURE_NOTIFY) return true;
  return randrFirstEvent_ >= 0 && (type == randrFirstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                   type == randrFirstEvent_ + XCB_RANDR_NOTIFY);
}

void X11ScreenCapture::Loop::release() {
  if (connection_) {
    xcb_connection_t* c = connection_.get();
    for (const auto& segment : buffers_) {
      if (segment->attachedToServer) xcb_shm_detach(c, segment->seg);
    }
    if (damageParts_ != 0) xcb_xfixes_destroy_region(c, damageParts_);
    if (damage_ != 0) xcb_damage_destroy(c, damage_);
    // One round trip: the server has dropped its mappings before the connection goes away.
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    connection_.reset();
  }
  // Buffers still out with consumers stay mapped until their last holder releases them.
  buffers_.clear();
  pool_.reset();
  onImage_ = nullptr;
}

std::optional<std::size_t> X11ScreenCapture::Loop::freeBuffer() {
  return pool_->firstFree(maxOut_);
}

// Handles pending events; with `queuedOnly` only those xcb already read from the socket. Returns
// whether there were any.
bool X11ScreenCapture::Loop::drainEvents(bool queuedOnly) {
  xcb_connection_t* c = connection_.get();
  bool any = false;
  bool layoutChanged = false;
  while (true) {
    Reply<xcb_generic_event_t> event(queuedOnly ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c));
    if (!event) break;
    any = true;
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == damageEvent_) {
      screenDamaged_ = true;
    } else if (type == cursorEvent_) {
      pointerImageStale_ = true;
      pointerChanged_ = pointerChanged_ || pointerOnScreen_;
    } else if (isLayoutEvent(type)) {
      layoutChanged = true;
    }
  }
  // One report for a burst of events: the listener reads the whole layout again anyway.
  if (layoutChanged) reportLayoutChange();
  return any;
}

void X11ScreenCapture::Loop::pollPointer() {
  xcb_connection_t* c = connection_.get();
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
  if (!reply) return;
  const bool onScreen = reply->same_screen != 0;
  const int x = onScreen ? reply->root_x : std::numeric_limits<int>::min();
  const int y = onScreen ? reply->root_y : std::numeric_limits<int>::min();
  if (x == pointerX_ && y == pointerY_ && onScreen == pointerOnScreen_) return;
  // The pointer's image reaches at most this far from its position; a move that stays outside the
  // captured area changes nothing in the image.
  const int reach = std::max({64, pointerImage_.width, pointerImage_.height});
  const auto touches = [&](bool visible, int px, int py) {
    return visible && Rect{px - reach, py - reach, 2 * reach, 2 * reach}.intersects(area_);
  };
  if (touches(pointerOnScreen_, pointerX_, pointerY_) || touches(onScreen, x, y)) pointerChanged_ = true;
  pointerX_ = x;
  pointerY_ = y;
  pointerOnScreen_ = onScreen;
}

// Grabs the area into buffer `index` (or, in bands, the changed parts of it into the free buffers one band
// after the other) and hands it out if anything in it changed. Returns whether an image went out.
bool X11ScreenCapture::Loop::captureFrame(std::size_t index) {
  xcb_connection_t* c = connection_.get();
  const bool damaged = screenDamaged_;
  screenDamaged_ = false;

  // All requests go out together; the server answers them in order, so the image holds every change
  // that the subtraction took out of the damage.
  std::optional<xcb_xfixes_fetch_region_cookie_t> partsCookie;
  if (damaged) {
    xcb_damage_subtract(c, damage_, XCB_NONE, damageParts_);
    partsCookie = xcb_xfixes_fetch_region(c, damageParts_);
  }
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorCookie;
  std::optional<xcb_query_pointer_cookie_t> pointerCookie;
  if (settings_.drawPointer) {
    if (pointerImageStale_) cursorCookie = xcb_xfixes_get_cursor_image(c);
    pointerCookie = xcb_query_pointer(c, root_);
  }
  const std::int64_t timestamp = monotonicNs();
  // A whole image is grabbed at once, in the same batch; bands follow once the changes are known.
  std::optional<xcb_shm_get_image_cookie_t> imageCookie;
  if (bandRows_ == 0) imageCookie = requestGrab(index, 0, area_.height);
  bool areaDamaged = false;
  std::vector<QRect> changed = takeChanges(partsCookie, &areaDamaged);
  readPointer(cursorCookie, pointerCookie);
  if (imageCookie) {
    xcb_generic_error_t* rawError = nullptr;
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(c, *imageCookie, &rawError));
    Reply<xcb_generic_error_t> imageError(rawError);
    // A failed grab (the screen shrank under the area, say) is skipped; the next change tries again, and
    // the damage taken out for this one is not known any more.
    if (!image) {
      changesLost_ = changesLost_ || damaged;
      return false;
    }
  }

  if (!(firstImage_ || changesLost_ || areaDamaged || pointerChanged_)) return false;
  const bool wholeImage = firstImage_ || changesLost_;
  firstImage_ = false;
  changesLost_ = false;
  pointerChanged_ = false;

  if (!drawnPointer_.isEmpty()) changed.push_back(drawnPointer_);
  drawnPointer_ = pointerRect();
  if (!drawnPointer_.isEmpty()) changed.push_back(drawnPointer_);
  if (wholeImage) changed.clear();
  if (bandRows_ > 0) return handOutBands(index, changed, timestamp);

  ShmSegment& segment = *buffers_[index];
  if (!drawnPointer_.isEmpty()) {
    drawPointer(segment.memory, area_.width, area_.height, stride_, pointerImage_, pointerX_ - area_.x,
                pointerY_ - area_.y);
  }
  CapturedImage captured;
  captured.pixels = segment.memory;
  captured.width = area_.width;
  captured.height = area_.height;
  captured.stride = stride_;
  captured.timestampNs = timestamp;
  captured.changed = std::move(changed);
  handOut(index, std::move(captured));
  return true;
}

// The damaged parts that lie in the area, in its coordinates; an unreadable answer counts as damage
// everywhere.
std::vector<QRect> X11ScreenCapture::Loop::takeChanges(
    const std::optional<xcb_xfixes_fetch_region_cookie_t>& partsCookie, bool* areaDamaged) {
  std::vector<QRect> changed;
  if (!partsCookie) return changed;
  Reply<xcb_xfixes_fetch_region_reply_t> parts(xcb_xfixes_fetch_region_reply(connection_.get(), *partsCookie, nullptr));
  if (!parts) {
    *areaDamaged = true;
    changesLost_ = true;
    return changed;
  }
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(parts.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(parts.get());
  const QRect area(area_.x, area_.y, area_.width, area_.height);
  for (int i = 0; i < count; ++i) {
    const QRect part = QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height).intersected(area);
    if (part.isEmpty()) continue;
    *areaDamaged = true;
    changed.push_back(part.translated(-area_.x, -area_.y));
  }
  return changed;
}

void X11ScreenCapture::Loop::readPointer(const std::optional<xcb_xfixes_get_cursor_image_cookie_t>& cursorCookie,
                                            const std::optional<xcb_query_pointer_cookie_t>& pointerCookie) {
  xcb_connection_t* c = connection_.get();
  if (cursorCookie) {
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(xcb_xfixes_get_cursor_image_reply(c, *cursorCookie, nullptr));
    if (cursor) {
      const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
      const int length = xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get());
      pointerImage_.width = cursor->width;
      pointerImage_.height = cursor->height;
      pointerImage_.xhot = cursor->xhot;
      pointerImage_.yhot = cursor->yhot;
      pointerImage_.argb.assign(argb, argb + std::max(0, length));
      pointerImageStale_ = false;
    }
  }
  if (pointerCookie) {
    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, *pointerCookie, nullptr));
    if (pointer) {
      pointerOnScreen_ = pointer->same_screen != 0;
      pointerX_ = pointer->root_x;
      pointerY_ = pointer->root_y;
    }
  }
}

// Where the pointer is to be drawn into the image, in the area's coordinates (empty: not drawn).
QRect X11ScreenCapture::Loop::pointerRect() const {
  if (!settings_.drawPointer || !pointerOnScreen_) return {};
  return QRect(pointerX_ - area_.x - pointerImage_.xhot, pointerY_ - area_.y - pointerImage_.yhot,
               pointerImage_.width, pointerImage_.height)
      .intersected(QRect(0, 0, area_.width, area_.height));
}

// Asks the server to copy the area's rows [top, top + rows) into buffer `index`.
xcb_shm_get_image_cookie_t X11ScreenCapture::Loop::requestGrab(std::size_t index, int top, int rows) {
  return xcb_shm_get_image(connection_.get(), root_, static_cast<std::int16_t>(area_.x),
                           static_cast<std::int16_t>(area_.y + top), static_cast<std::uint16_t>(area_.width),
                           static_cast<std::uint16_t>(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, buffers_[index]->seg, 0);
}

// Grabs the area's rows [top, top + rows) into buffer `index` and waits for it; false when the server
// refused.
bool X11ScreenCapture::Loop::grab(std::size_t index, int top, int rows) {
  xcb_generic_error_t* rawError = nullptr;
  Reply<xcb_shm_get_image_reply_t> image(
      xcb_shm_get_image_reply(connection_.get(), requestGrab(index, top, rows), &rawError));
  Reply<xcb_generic_error_t> error(rawError);
  return image != nullptr;
}

void X11ScreenCapture::Loop::handOut(std::size_t index, CapturedImage image) {
  image.keepAlive = pool_->lend(index, buffers_[index]->memory, buffers_[index]);
  onImage_(std::move(image));
}

// The bands that hold a changed row (all of them for an image changed everywhere), top to bottom, each as
// its first row and its row count.
std::vector<std::pair<int, int>> X11ScreenCapture::Loop::bandsHolding(const std::vector<QRect>& changed) const {
  std::vector<std::pair<int, int>> bands;
  for (int own = 0; own < area_.height; own += bandRows_) {
    const int top = std::max(0, own - bandOverlap_);
    const int bottom = std::min(area_.height, own + bandRows_ + bandOverlap_);
    const bool holdsChange = changed.empty() || std::any_of(changed.begin(), changed.end(), [&](const QRect& rect) {
                               return rect.top() < bottom && rect.bottom() >= top;
                             });
    if (holdsChange) bands.emplace_back(top, bottom - top);
  }
  return bands;
}

// Grabs and hands out the bands that hold changes, the first into buffer `firstIndex`, each later one into
// the next buffer that is free. Returns whether a band went out.
bool X11ScreenCapture::Loop::handOutBands(std::size_t firstIndex, const std::vector<QRect>& changed,
                                             std::int64_t timestamp) {
  const std::vector<std::pair<int, int>> bands = bandsHolding(changed);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const auto [top, rows] = bands[i];
    const std::optional<std::size_t> index = i == 0 ? std::optional(firstIndex) : waitForFreeBuffer();
    // Stopped, or the screen shrank under the area: the rest of the image is not known, so the next one is
    // whole (the consumer starts again at its first band).
    if (!index || !grab(*index, top, rows)) {
      changesLost_ = true;
      return i > 0;
    }
    std::uint8_t* memory = buffers_[*index]->memory;
    if (!drawnPointer_.isEmpty()) {
      drawPointer(memory, area_.width, rows, stride_, pointerImage_, pointerX_ - area_.x, pointerY_ - area_.y - top);
    }
    CapturedImage band;
    band.pixels = memory;
    band.width = area_.width;
    band.height = area_.height;
    band.stride = stride_;
    band.timestampNs = timestamp;
    band.changed = changed;
    band.bandTop = top;
    band.bandRows = rows;
    band.firstBand = i == 0;
    band.lastBand = i + 1 == bands.size();
    handOut(*index, std::move(band));
  }
  return true;
}

// A free buffer, waiting for a consumer to release one; nullopt when the capture is stopped meanwhile.
std::optional<std::size_t> X11ScreenCapture::Loop::waitForFreeBuffer() {
  while (!stopRequested()) {
    if (std::optional<std::size_t> index = freeBuffer()) return index;
    pollfd wake{waker()->fd(), POLLIN, 0};
    if (poll(&wake, 1, -1) > 0 && (wake.revents & POLLIN) != 0) waker()->drain();
  }
  return std::nullopt;
}

void X11ScreenCapture::Loop::run() {
  xcb_connection_t* c = connection_.get();
  const std::int64_t interval = 1'000'000'000 / settings_.maxFramesPerSecond;
  std::int64_t lastFrameAt = monotonicNs() - interval;
  std::int64_t nextPointerPoll = 0;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {waker()->fd(), POLLIN, 0}};

  while (!stopRequested()) {
    drainEvents(false);
    if (xcb_connection_has_error(c) != 0) break;  // the X server went away: no more images
    if (wholeImageRequested_.exchange(false)) {
      changesLost_ = true;
      screenDamaged_ = true;
    }

    std::int64_t now = monotonicNs();
    if (settings_.drawPointer && now >= nextPointerPoll) {
      pollPointer();
      nextPointerPoll = now + interval;
    }
    const bool wanted = firstImage_ || screenDamaged_ || pointerChanged_;
    std::optional<std::size_t> buffer = wanted ? freeBuffer() : std::nullopt;
    if (buffer && now >= lastFrameAt + interval) {
      if (captureFrame(*buffer)) {
        // Keep a busy screen on the frame grid (a late wake-up does not push every later frame back);
        // after a pause, the grid starts again from now.
        lastFrameAt = now - lastFrameAt < interval + interval / 2 ? lastFrameAt + interval : now;
      }
      continue;
    }
    if (drainEvents(true)) continue;

    // Sleep until the next pointer check, the next allowed frame, an X event or a returned buffer.
    std::int64_t wakeAt = settings_.drawPointer ? nextPointerPoll : std::numeric_limits<std::int64_t>::max();
    if (buffer) wakeAt = std::min(wakeAt, lastFrameAt + interval);
    now = monotonicNs();
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (wakeAt != std::numeric_limits<std::int64_t>::max()) {
      const std::int64_t wait = std::max<std::int64_t>(0, wakeAt - now);
      timeout.tv_sec = wait / 1'000'000'000;
      timeout.tv_nsec = wait % 1'000'000'000;
      timeoutPtr = &timeout;
    }
    xcb_flush(c);
    if (ppoll(fds, 2, timeoutPtr, nullptr) > 0 && (fds[1].revents & POLLIN) != 0) waker()->drain();
  }
}

X11ScreenCapture::X11ScreenCapture() = default;

X11ScreenCapture::~X11ScreenCapture() { stop(); }

std::optional<CaptureDisplay> X11ScreenCapture::firstDisplay(QString* error) {
  std::vector<CaptureDisplay> all = displays(error);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<CaptureDisplay> X11ScreenCapture::displays(QString* error) {
  xcb_screen_t* screen = nullptr;
  Connection connection = openDisplay(&screen, error);
  if (!connection) return {};
  std::vector<CaptureDisplay> monitors = listMonitors(connection.get(), screen->root);
  if (!monitors.empty()) return monitors;
  CaptureDisplay whole;
  whole.name = QStringLiteral("root");
  whole.width = screen->width_in_pixels;
  whole.height = screen->height_in_pixels;
  whole.primary = true;
  return {whole};
}

QPoint X11ScreenCapture::pointerOrigin(const CaptureDisplay& area) const { return {area.x, area.y}; }

std::unique_ptr<CaptureLoop> X11ScreenCapture::makeLoop() { return std::make_unique<Loop>(); }

void X11ScreenCapture::sendWholeImageNext() {
  if (auto* loop = static_cast<Loop*>(runningLoop())) loop->requestWholeImage();
}

std::unique_ptr<ScreenCapture> makeX11ScreenCapture() { return std::make_unique<X11ScreenCapture>(); }

}  // namespace korventa
