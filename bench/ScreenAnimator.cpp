// A busy screen for the benchmarks: an X client that covers the screen with a window and redraws it
// at a steady rate with moving content and a frame counter written as a row of black and white
// blocks, which the receiving side reads back from the video.
//
//   korventa_bench_animator [--fps N] [--counter-only] [--pause-after-first S] [--busy]
//
// --counter-only: after the first frame only the counter changes (a small change in one place, as when
// typing); --pause-after-first S: the screen stands still for S seconds after the first frame; --busy:
// the lower quarter is also a field of tiles that take new colours (a quarter of them each frame), as a
// video or a page of pictures scrolling by: content that uses all a link of a few Mbit/s can carry.
//
// stdout: "ready" once the window is up, then one line "<counter> <wall-clock ms>" for every frame, taken
// when the X server has carried out the drawing. Ends on SIGTERM or when stdout is closed.
#include "bench/FrameCounterCode.h"

#include <xcb/xcb.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

namespace {

volatile sig_atomic_t stopRequested = 0;

double wallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

class Painter {
 public:
  Painter(xcb_connection_t* c, xcb_drawable_t target) : c_(c), target_(target), gc_(xcb_generate_id(c)) {
    const std::uint32_t black = 0;
    xcb_create_gc(c_, gc_, target_, XCB_GC_FOREGROUND, &black);
  }
  void fill(int x, int y, int width, int height, std::uint32_t rgb) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, target_, gc_, 1, &r);
  }

 private:
  xcb_connection_t* c_;
  xcb_drawable_t target_;
  xcb_gcontext_t gc_;
};

std::uint32_t hue(int step) {
  const int h = step % 1536;
  const int f = h % 256;
  switch (h / 256) {
    case 0: return 0xFF0000 | (f << 8);
    case 1: return ((255 - f) << 16) | 0x00FF00;
    case 2: return 0x00FF00 | f;
    case 3: return ((255 - f) << 8) | 0x0000FF;
    case 4: return (f << 16) | 0x0000FF;
    default: return 0xFF0000 | (255 - f);
  }
}

// A quarter of the tiles of the lower quarter of the screen, chosen afresh each frame, in new colours.
void paintTiles(Painter& paint, std::uint32_t frame, int width, int height) {
  constexpr int kTile = 32;
  const int top = height * 3 / 4;
  std::uint32_t state = frame * 2654435761u + 1;
  const auto next = [&state] {  // xorshift: the same sequence in every run
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int y = top; y + kTile <= height; y += kTile) {
    for (int x = 0; x + kTile <= width; x += kTile) {
      const std::uint32_t draw = next();
      if (draw % 4 == 0) paint.fill(x, y, kTile, kTile, next() & 0xFFFFFF);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int fps = 60;
  bool counterOnly = false;
  int pauseSeconds = 0;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--counter-only") == 0) counterOnly = true;
    else if (i + 1 < argc && std::strcmp(argv[i], "--fps") == 0) fps = std::max(1, std::atoi(argv[++i]));
    else if (i + 1 < argc && std::strcmp(argv[i], "--pause-after-first") == 0) pauseSeconds = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--busy") == 0) busy = true;
  }
  signal(SIGTERM, [](int) { stopRequested = 1; });
  signal(SIGPIPE, SIG_IGN);

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "animator: cannot open the X display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  const std::uint32_t background = 0x202428;

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {background, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("ready\n");
  std::fflush(stdout);

  Painter paint(c, window);
  const korventa::bench::FrameCounterCode code;
  const int boxWidth = width / 5;
  const int boxHeight = height / 5;
  const int stripesTop = height / 2;
  const int stripesHeight = height / 6;
  int boxX = 0;
  const long periodNs = 1'000'000'000L / fps;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);

  for (std::uint32_t frame = 0; !stopRequested; ++frame) {
    if (!counterOnly || frame == 0) {
      // A box sweeping across the screen, changing colour.
      paint.fill(boxX, height / 4, boxWidth, boxHeight, background);
      boxX = static_cast<int>((frame * 16) % static_cast<std::uint32_t>(width - boxWidth));
      paint.fill(boxX, height / 4, boxWidth, boxHeight, hue(static_cast<int>(frame) * 12));
      // A band of stripes scrolling sideways.
      const int shift = static_cast<int>(frame * 6) % 80;
      for (int x = -80; x < width; x += 80) {
        paint.fill(x + shift, stripesTop, 40, stripesHeight, 0xE0E0E0);
        paint.fill(x + shift + 40, stripesTop, 40, stripesHeight, 0x3060A0);
      }
      if (busy) paintTiles(paint, frame, width, height);
    }
    // The counter, last, so that a captured image holding it holds the whole frame.
    for (int bit = 0; bit < code.blocks(); ++bit) {
      const auto block = code.block(bit);
      paint.fill(block.x, block.y, block.size, block.size, code.isSet(frame, bit) ? 0xFFFFFF : 0x000000);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c) != 0) break;
    if (std::printf("%u %.3f\n", frame, wallClockMs()) < 0 || std::fflush(stdout) != 0) break;

    if (frame == 0) next.tv_sec += pauseSeconds;
    next.tv_nsec += periodNs;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  xcb_disconnect(c);
  return 0;
}
