/*
 * Drives an X server over xcb for tests and measures what the test process itself holds. Requests
 * are queued on one connection, and the drawing and pointer-moving methods end in sync(), so their
 * effect is in place when they return. Windows are remembered in windows_ until destroyed, singly
 * or by the destructor. A private Xvfb reports its display number through a pipe, and that string
 * can then be given to a client or put into DISPLAY. The counters at the end read /proc, so they
 * are meant to be compared before and after some work.
 */
#include "tests/platform/x11/XTestClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace korventa::test {

XTestClient::XTestClient(const std::string& display) {
  int screenNumber = 0;
  // xcb_connect never returns null; a failed connection is an object in an error state that still
  // has to be disconnected. The early return below leaves screen_ null, which makes ok() false.
  connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_) != 0) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // The display string picks the screen: ":0.1" gives screenNumber 1, so the iterator advances
  // once.
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  screen_ = it.data;
}

XTestClient::~XTestClient() {
  if (ok()) {
    for (xcb_window_t w : windows_) xcb_destroy_window(connection_, w);
    sync();
  }
  xcb_disconnect(connection_);
}

bool XTestClient::ok() const { return screen_ != nullptr && xcb_connection_has_error(connection_) == 0; }
// Dereferences screen_, so call it only after ok() has returned true.
int XTestClient::rootWidth() const { return screen_->width_in_pixels; }
int XTestClient::rootHeight() const { return screen_->height_in_pixels; }

void XTestClient::sync() {
  // The server handles one client's requests in order, so a reply to this cheap query proves that
  // the earlier ones were processed. The reply is malloc'ed by xcb and freed here.
  free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

xcb_window_t XTestClient::window(int x, int y, int width, int height, std::uint32_t rgb, xcb_cursor_t cursor) {
  const xcb_window_t w = xcb_generate_id(connection_);
  std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
  // Values must follow the order of the mask bits, lowest first: back pixel, override-redirect,
  // then cursor.
  std::vector<std::uint32_t> values = {rgb, 1};
  if (cursor != 0) {
    mask |= XCB_CW_CURSOR;
    values.push_back(cursor);
  }
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    mask, values.data());
  xcb_map_window(connection_, w);
  windows_.push_back(w);
  sync();
  return w;
}

void XTestClient::fill(xcb_window_t window, int x, int y, int width, int height, std::uint32_t rgb) {
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(connection_, window, gc, 1, &rect);
  xcb_free_gc(connection_, gc);
  sync();
}

void XTestClient::destroy(xcb_window_t window) {
  xcb_destroy_window(connection_, window);
  // Forgetting the id keeps the destructor from destroying the window a second time.
  std::erase(windows_, window);
  sync();
}

xcb_cursor_t XTestClient::solidCursor(int size, std::uint32_t rgb) {
  const xcb_pixmap_t bits = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, 1, bits, screen_->root, static_cast<std::uint16_t>(size),
                    static_cast<std::uint16_t>(size));
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  // A new pixmap has undefined contents, so every bit is set to 1. As the same bitmap serves as
  // source and mask, the whole square is opaque and shows the foreground colour.
  const std::uint32_t one = 1;
  xcb_create_gc(connection_, gc, bits, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(size)};
  xcb_poly_fill_rectangle(connection_, bits, gc, 1, &all);
  const xcb_cursor_t cursor = xcb_generate_id(connection_);
  // X colour channels have 16 bits; multiplying by 257 repeats the byte, so 0x80 becomes 0x8080
  // and 0xff becomes 0xffff.
  const auto channel = [rgb](int shift) { return static_cast<std::uint16_t>(((rgb >> shift) & 0xff) * 257); };
  xcb_create_cursor(connection_, cursor, bits, bits, channel(16), channel(8), channel(0), 0, 0, 0, 0, 0);
  xcb_free_gc(connection_, gc);
  xcb_free_pixmap(connection_, bits);
  sync();
  return cursor;
}

void XTestClient::warpPointer(int x, int y) {
  xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                   static_cast<std::int16_t>(y));
  sync();
}

std::pair<int, int> XTestClient::pointer() {
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, screen_->root), nullptr);
  if (reply == nullptr) return {-1, -1};
  const std::pair<int, int> position{reply->root_x, reply->root_y};
  std::free(reply);
  return position;
}

PrivateXServer::PrivateXServer(int width, int height, const std::vector<std::string>& extraArguments) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  // The child inherits the pipe's write end under the same descriptor number, so that number can
  // be passed as text.
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extraArguments.begin(), extraArguments.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, a server that exits early ends the read at once instead of
  // after the poll timeout.
  close(pipeFds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    return;
  }
  std::string number;
  pollfd fd{pipeFds[0], POLLIN, 0};
  // Waits up to ten seconds for each byte; reading "7" and a newline yields ":7". If nothing
  // arrives, display_ stays empty, but pid_ is kept so the destructor still stops the process.
  while (poll(&fd, 1, 10000) > 0) {
    char c = 0;
    if (read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(pipeFds[0]);
  if (!number.empty()) display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so no zombie remains and the server is gone on return.
    waitpid(pid_, nullptr, 0);
  }
}

ScopedDisplay::ScopedDisplay(const std::string& display) {
  if (const char* old = std::getenv("DISPLAY")) {
    // Separates an unset DISPLAY from an empty one, so the destructor can restore either.
    hadValue_ = true;
    oldValue_ = old;
  }
  if (display.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", display.c_str(), 1);
  }
}

ScopedDisplay::~ScopedDisplay() {
  if (hadValue_) {
    setenv("DISPLAY", oldValue_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

namespace {
int entriesIn(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which readdir also returns.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}
}  // namespace

int threadCount() { return entriesIn("/proc/self/task"); }
int openFdCount() { return entriesIn("/proc/self/fd") - 1; }  // without the directory's own fd

int sharedMemorySegmentsCreatedByThisProcess() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, shmid = 0, perms = 0, size = 0, cpid = 0;
    fields >> key >> shmid >> perms >> size >> cpid;
    // Compares the creator's pid, so segments merely attached here are not counted. A line that
    // fails to parse leaves cpid at 0, which matches no process.
    if (cpid == getpid()) ++count;
  }
  return count;
}

}  // namespace korventa::test
