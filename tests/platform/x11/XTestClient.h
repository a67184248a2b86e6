#pragma once
// A small X client for the capture tests: draws coloured windows, sets a pointer image of one colour,
// moves the pointer, and starts private X servers for cases that change server-wide state.

#include <xcb/xcb.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korventa::test {

// Connection to an X display (DISPLAY when `display` is empty). All calls wait until the server has
// carried them out.
class XTestClient {
 public:
  explicit XTestClient(const std::string& display = {});
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  bool ok() const;
  int rootWidth() const;
  int rootHeight() const;

  // A mapped, override-redirect window filled with `rgb` (0xRRGGBB), with `cursor` as its pointer
  // image when not 0.
  xcb_window_t window(int x, int y, int width, int height, std::uint32_t rgb, xcb_cursor_t cursor = 0);
  void fill(xcb_window_t window, int x, int y, int width, int height, std::uint32_t rgb);
  void destroy(xcb_window_t window);
  // A square pointer image of one colour, hot spot at its top left corner.
  xcb_cursor_t solidCursor(int size, std::uint32_t rgb);
  void warpPointer(int x, int y);
  // Where the pointer is on the root window.
  std::pair<int, int> pointer();
  void sync();

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_window_t> windows_;
};

// An Xvfb of its own (display number chosen by the server through -displayfd), stopped on destruction.
class PrivateXServer {
 public:
  PrivateXServer(int width, int height, const std::vector<std::string>& extraArguments = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Sets DISPLAY for the lifetime of the object, then restores the old value.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display);
  ~ScopedDisplay();

 private:
  bool hadValue_ = false;
  std::string oldValue_;
};

// Facts about this process that a stopped capture must leave as they were.
int threadCount();
int openFdCount();
int sharedMemorySegmentsCreatedByThisProcess();

}  // namespace korventa::test
