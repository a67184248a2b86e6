/*
 * Opens a Wayland connection, binds the globals of use and keeps a live list of outputs. The
 * registry callback binds managers at once but only notes the first outputs, since their
 * xdg-output objects need a manager that may be announced later. A second round trip then fills
 * one OutputEntry per output through the wl_output and xdg-output listeners. After that,
 * described_ lets further changes reach onOutputsChanged, while outputs() hands out copies. Once
 * open() has returned, handlers run from dispatchPending(), which sync() also calls until its
 * callback arrives.
 */
#include "platform/wayland/WlrConnection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace korventa {

struct WlrConnection::OutputEntry {
  WlrConnection* owner = nullptr;
  WlrOutput out;
  bool removed = false;
  bool described = false;  // wl_output.done has come at least once
};

namespace {

using Entry = WlrConnection::OutputEntry;

void outputGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                    std::int32_t, const char*, const char*, std::int32_t transform) {
  WlrOutput& out = static_cast<Entry*>(data)->out;
  // A position from xdg-output takes precedence, so a later geometry event updates just the
  // transform.
  if (!out.hasLogicalSize) {
    out.x = x;
    out.y = y;
  }
  out.transform = transform;
}
void outputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
  WlrOutput& out = static_cast<Entry*>(data)->out;
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  out.modeWidth = width;
  out.modeHeight = height;
}
void outputScale(void* data, wl_output*, std::int32_t factor) { static_cast<Entry*>(data)->out.scale = factor; }
void outputName(void* data, wl_output*, const char* name) {
  WlrOutput& out = static_cast<Entry*>(data)->out;
  // xdgName overwrites while this fills an empty name, so the xdg-output name wins in whichever
  // order the two arrive.
  if (out.name.isEmpty()) out.name = QString::fromUtf8(name);
}
void outputDescription(void*, wl_output*, const char*) {}

void xdgPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  WlrOutput& out = static_cast<Entry*>(data)->out;
  out.x = x;
  out.y = y;
  // Position and size both set this flag. If only the position has come, width and height are
  // still 0 and outputs() skips the entry instead of falling back to the mode.
  out.hasLogicalSize = true;
}
void xdgSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  WlrOutput& out = static_cast<Entry*>(data)->out;
  out.width = width;
  out.height = height;
  out.hasLogicalSize = true;
}
void xdgName(void* data, zxdg_output_v1*, const char* name) {
  static_cast<Entry*>(data)->out.name = QString::fromUtf8(name);
}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}

}  // namespace

void logicalSizeFromMode(int modeWidth, int modeHeight, int scale, int transform, int* width, int* height) {
  // A scale of 0 or less counts as 1, which keeps the division valid. A 3840x2160 mode with scale
  // 2 and transform 1 gives width 2160 / 2 = 1080 and height 3840 / 2 = 1920; fractions are cut
  // off.
  const int s = std::max(1, scale);
  const bool quarterTurn = (transform & 1) != 0;
  *width = (quarterTurn ? modeHeight : modeWidth) / s;
  *height = (quarterTurn ? modeWidth : modeHeight) / s;
}

namespace {
// The initializers must follow the protocol's event order, as each handler's position decides
// which event calls it.
const zxdg_output_v1_listener kXdgOutputListener{xdgPosition, xdgSize, WlrConnection::onXdgOutputDone, xdgName,
                                                xdgDescription};
const wl_output_listener kOutputListener{outputGeometry, outputMode, WlrConnection::onOutputDone, outputScale,
                                         outputName, outputDescription};
}

std::unique_ptr<WlrConnection> WlrConnection::open(QString* error) {
  // libwayland would fall back to wayland-0 when the variable is unset, so that case is refused
  // before connecting.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') {
    if (error) *error = QStringLiteral("Kein Wayland-Display angegeben (WAYLAND_DISPLAY ist leer)");
    return nullptr;
  }
  // From here on an early return destroys the object, and the destructor releases whatever has
  // been bound so far.
  std::unique_ptr<WlrConnection> connection(new WlrConnection);
  connection->display_ = wl_display_connect(nullptr);
  if (connection->display_ == nullptr) {
    if (error) {
      *error = QStringLiteral("Wayland-Display \"%1\" lässt sich nicht öffnen").arg(QString::fromLocal8Bit(name));
    }
    return nullptr;
  }
  static const wl_registry_listener listener{onGlobal, onGlobalRemove};
  connection->registry_ = wl_display_get_registry(connection->display_);
  wl_registry_add_listener(connection->registry_, &listener, connection.get());
  if (wl_display_roundtrip(connection->display_) < 0) {
    if (error) *error = QStringLiteral("Der Wayland-Compositor antwortet nicht");
    return nullptr;
  }
  // The initial globals are known now, so the xdg-output manager, if there is one, can be used for
  // each noted output. The next round trip brings in their descriptions.
  connection->describeOutputs();
  if (wl_display_roundtrip(connection->display_) < 0) {
    if (error) *error = QStringLiteral("Der Wayland-Compositor antwortet nicht");
    return nullptr;
  }
  for (const auto& entry : connection->outputs_) entry->described = true;  // also a version without done
  connection->described_ = true;
  return connection;
}

void WlrConnection::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version) {
  auto* self = static_cast<WlrConnection*>(data);
  const auto is = [interface](const wl_interface& wanted) { return std::strcmp(interface, wanted.name) == 0; };
  if (is(wl_output_interface)) {
    // The first outputs are bound once the xdg-output manager is known; later ones at once.
    if (self->described_) {
      self->addOutput(name, version);
    } else {
      self->announcedOutputs_.push_back({name, version});
    }
  } else if (is(wl_shm_interface) && !self->shm_) {
    // The first global of a kind is kept; the null check makes later ones of the same kind fall
    // through unbound.
    self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (is(wl_seat_interface) && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (is(zxdg_output_manager_v1_interface) && !self->xdgOutputManager_) {
    self->xdgOutputManager_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  } else if (is(zwlr_screencopy_manager_v1_interface) && !self->screencopy_) {
    // The lower of the advertised version and 3 is bound: an offer of 4 gives 3, an offer of 1
    // stays 1. It is stored because users must not send requests newer than the bound version.
    self->screencopyVersion_ = std::min(version, 3u);
    self->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self->screencopyVersion_));
  } else if (is(zwlr_virtual_pointer_manager_v1_interface) && !self->virtualPointer_) {
    self->virtualPointerVersion_ = std::min(version, 2u);
    self->virtualPointer_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, self->virtualPointerVersion_));
  } else if (is(zwp_virtual_keyboard_manager_v1_interface) && !self->virtualKeyboard_) {
    self->virtualKeyboard_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

void WlrConnection::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
  // The entry and its proxies stay until the connection closes (a capture may still name the proxy; a
  // copy of a removed output fails), but it is no longer listed.
  auto* self = static_cast<WlrConnection*>(data);
  for (const auto& entry : self->outputs_) {
    if (entry->out.globalName == name && !entry->removed) {
      entry->removed = true;
      self->outputsChanged();
    }
  }
}

void WlrConnection::addOutput(std::uint32_t name, std::uint32_t version) {
  auto entry = std::make_unique<OutputEntry>();
  entry->owner = this;
  entry->out.globalName = name;
  entry->out.output =
      static_cast<wl_output*>(wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, 4u)));
  wl_output_add_listener(entry->out.output, &kOutputListener, entry.get());
  if (xdgOutputManager_) {
    entry->out.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager_, entry->out.output);
    zxdg_output_v1_add_listener(entry->out.xdgOutput, &kXdgOutputListener, entry.get());
  }
  outputs_.push_back(std::move(entry));
}

void WlrConnection::describeOutputs() {
  for (const auto& [name, version] : announcedOutputs_) addOutput(name, version);
  announcedOutputs_.clear();
}

// wl_output.done ends a burst of changes (and, from xdg-output version 3 on, of the xdg-output's too).
void WlrConnection::onOutputDone(void* data, wl_output*) {
  auto* entry = static_cast<OutputEntry*>(data);
  entry->described = true;
  if (entry->owner->described_ && !entry->removed) entry->owner->outputsChanged();
}

void WlrConnection::onXdgOutputDone(void* data, zxdg_output_v1*) {
  auto* entry = static_cast<OutputEntry*>(data);
  // An xdg-output done that precedes the output's first wl_output.done is not reported, because
  // outputs() would still leave that output out.
  if (entry->owner->described_ && entry->described && !entry->removed) entry->owner->outputsChanged();
}

void WlrConnection::outputsChanged() {
  if (onOutputsChanged) onOutputsChanged();
}

std::vector<WlrOutput> WlrConnection::outputs() const {
  std::vector<WlrOutput> present;
  for (const auto& entry : outputs_) {
    if (entry->removed || !entry->described) continue;
    WlrOutput out = entry->out;
    // The computed size goes into the copy alone, so a later mode or scale change is taken into
    // account at the next call.
    if (!out.hasLogicalSize) logicalSizeFromMode(out.modeWidth, out.modeHeight, out.scale, out.transform, &out.width, &out.height);
    if (out.width > 0 && out.height > 0) present.push_back(out);
  }
  return present;
}

QRect WlrConnection::layoutBox() const {
  QRect box;
  // QRect's union ignores a null box, so the first output sets the start. Outputs of 1920x1080 at
  // 0,0 and 1280x1024 at 1920,0 give 3200x1080.
  for (const WlrOutput& out : outputs()) box |= QRect(out.x, out.y, out.width, out.height);
  return box;
}

bool WlrConnection::failed() const { return broken_ || display_ == nullptr || wl_display_get_error(display_) != 0; }

bool WlrConnection::flush() {
  if (failed()) return false;
  // A full socket buffer reports EAGAIN; the loop then waits up to a second for room and tries
  // again. If none appears, the call returns false without marking the connection broken, while
  // other flush errors do mark it.
  while (wl_display_flush(display_) < 0) {
    pollfd fd{wl_display_get_fd(display_), POLLOUT, 0};
    if (errno != EAGAIN || poll(&fd, 1, 1000) <= 0) {
      broken_ = errno != EAGAIN;
      return false;
    }
  }
  return true;
}

bool WlrConnection::sync(int timeoutMs) {
  if (failed()) return false;
  bool done = false;
  static const wl_callback_listener listener{[](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &listener, &done);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done && !failed() && std::chrono::steady_clock::now() < deadline) {
    if (!dispatchPending()) break;
    if (done) break;
    pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
    poll(&fd, 1, 10);
  }
  // The callback's data is the local `done`, so the callback must go before the return, also after
  // a timeout; a late event would otherwise write to a dead stack frame.
  wl_callback_destroy(callback);
  return done;
}

bool WlrConnection::dispatchPending() {
  if (failed()) return false;
  // libwayland refuses to prepare a read while events are still queued, so these are dispatched
  // first.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  flush();
  pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
  if (poll(&fd, 1, 0) > 0) {
    if (wl_display_read_events(display_) < 0) {
      broken_ = true;
      return false;
    }
  } else {
    // A prepared read must end in a read or a cancel, or other readers of the display would block.
    wl_display_cancel_read(display_);
  }
  return wl_display_dispatch_pending(display_) >= 0;
}

// Proxies are released before the display they belong to, and each xdg-output before its
// wl_output. The flush sends the destroy requests before the socket closes.
WlrConnection::~WlrConnection() {
  if (display_ == nullptr) return;
  for (const auto& entry : outputs_) {
    if (entry->out.xdgOutput) zxdg_output_v1_destroy(entry->out.xdgOutput);
    if (entry->out.output) wl_output_destroy(entry->out.output);
  }
  if (xdgOutputManager_) zxdg_output_manager_v1_destroy(xdgOutputManager_);
  if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
  if (virtualPointer_) zwlr_virtual_pointer_manager_v1_destroy(virtualPointer_);
  if (virtualKeyboard_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtualKeyboard_));  // no destructor request
  if (seat_) wl_seat_destroy(seat_);
  if (shm_) wl_shm_destroy(shm_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

}  // namespace korventa
