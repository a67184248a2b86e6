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

namespace {

void outputGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                    std::int32_t, const char*, const char*, std::int32_t transform) {
  auto* out = static_cast<WlrOutput*>(data);
  if (!out->hasLogicalSize) {
    out->x = x;
    out->y = y;
  }
  out->transform = transform;
}
void outputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
  auto* out = static_cast<WlrOutput*>(data);
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  out->modeWidth = width;
  out->modeHeight = height;
}
void outputDone(void*, wl_output*) {}
void outputScale(void* data, wl_output*, std::int32_t factor) { static_cast<WlrOutput*>(data)->scale = factor; }
void outputName(void* data, wl_output*, const char* name) {
  auto* out = static_cast<WlrOutput*>(data);
  if (out->name.isEmpty()) out->name = QString::fromUtf8(name);
}
void outputDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{outputGeometry, outputMode, outputDone, outputScale, outputName,
                                         outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* out = static_cast<WlrOutput*>(data);
  out->x = x;
  out->y = y;
  out->hasLogicalSize = true;
}
void xdgSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* out = static_cast<WlrOutput*>(data);
  out->width = width;
  out->height = height;
  out->hasLogicalSize = true;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) { static_cast<WlrOutput*>(data)->name = QString::fromUtf8(name); }
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener{xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

}  // namespace

void logicalSizeFromMode(int modeWidth, int modeHeight, int scale, int transform, int* width, int* height) {
  const int s = std::max(1, scale);
  const bool quarterTurn = (transform & 1) != 0;
  *width = (quarterTurn ? modeHeight : modeWidth) / s;
  *height = (quarterTurn ? modeWidth : modeHeight) / s;
}

std::unique_ptr<WlrConnection> WlrConnection::open(QString* error) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') {
    if (error) *error = QStringLiteral("Kein Wayland-Display angegeben (WAYLAND_DISPLAY ist leer)");
    return nullptr;
  }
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
  connection->describeOutputs();
  if (wl_display_roundtrip(connection->display_) < 0) {
    if (error) *error = QStringLiteral("Der Wayland-Compositor antwortet nicht");
    return nullptr;
  }
  for (WlrOutput& out : connection->outputs_) {
    if (!out.hasLogicalSize) logicalSizeFromMode(out.modeWidth, out.modeHeight, out.scale, out.transform, &out.width, &out.height);
  }
  return connection;
}

void WlrConnection::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version) {
  auto* self = static_cast<WlrConnection*>(data);
  const auto is = [interface](const wl_interface& wanted) { return std::strcmp(interface, wanted.name) == 0; };
  if (is(wl_output_interface)) {
    self->announcedOutputs_.push_back({name, version});
  } else if (is(wl_shm_interface) && !self->shm_) {
    self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (is(wl_seat_interface) && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (is(zxdg_output_manager_v1_interface) && !self->xdgOutputManager_) {
    self->xdgOutputManager_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  } else if (is(zwlr_screencopy_manager_v1_interface) && !self->screencopy_) {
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
  // An output that goes away keeps its entry (its proxy stays valid until destroyed) but has no area:
  // a capture of it fails and the pointer is no longer mapped to it.
  auto* self = static_cast<WlrConnection*>(data);
  for (WlrOutput& out : self->outputs_) {
    if (out.globalName == name) out.width = out.height = 0;
  }
}

void WlrConnection::describeOutputs() {
  // Bound only now, all at once: the listeners point into the list, which must not move afterwards.
  outputs_.reserve(announcedOutputs_.size());
  for (const auto& [name, version] : announcedOutputs_) {
    WlrOutput out;
    out.globalName = name;
    out.output = static_cast<wl_output*>(wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, 4u)));
    outputs_.push_back(out);
  }
  announcedOutputs_.clear();
  for (WlrOutput& out : outputs_) {
    wl_output_add_listener(out.output, &kOutputListener, &out);
    if (xdgOutputManager_) {
      out.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager_, out.output);
      zxdg_output_v1_add_listener(out.xdgOutput, &kXdgOutputListener, &out);
    }
  }
}

bool WlrConnection::failed() const { return broken_ || display_ == nullptr || wl_display_get_error(display_) != 0; }

bool WlrConnection::flush() {
  if (failed()) return false;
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
  wl_callback_destroy(callback);
  return done;
}

bool WlrConnection::dispatchPending() {
  if (failed()) return false;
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
    wl_display_cancel_read(display_);
  }
  return wl_display_dispatch_pending(display_) >= 0;
}

WlrConnection::~WlrConnection() {
  if (display_ == nullptr) return;
  for (WlrOutput& out : outputs_) {
    if (out.xdgOutput) zxdg_output_v1_destroy(out.xdgOutput);
    if (out.output) wl_output_destroy(out.output);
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
