/*
 * Runs an X client on a worker thread and lets the test's thread wait for and read what it
 * received. The constructor sets the locale and starts run(), which opens the display, maps a
 * window, takes the focus and then appends input events to events_ until the destructor sets
 * stop_. The event list and the ready, failed and stop flags are shared under mutex_, and changed_
 * wakes waiters when the worker alters them. Input sent before waitReady() returns true may go
 * unrecorded, as the window may not have the focus yet.
 */
#include "tests/platform/x11/X11EventRecorder.h"

#include <chrono>
#include <clocale>
#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korventa::test {

void PrintTo(const RecordedXEvent& e, std::ostream* os) {
  // Indexed by the value of Kind, so the order must match the enum's declaration.
  static const char* const kinds[] = {"motion", "buttonPress", "buttonRelease", "keyPress", "keyRelease"};
  *os << "{" << kinds[static_cast<int>(e.kind)] << " " << e.x << "," << e.y << " button " << e.button
      << " state 0x" << std::hex << e.state << " keysym 0x" << e.keysym << std::dec << " '" << e.text << "'}";
}

X11EventRecorder::X11EventRecorder(std::chrono::milliseconds busyPerEvent) : busy_(busyPerEvent) {
  // Character lookup through an input context needs a UTF-8 locale for the client.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  // Started last, because XOpenIM in run() picks up the locale and modifiers set above.
  thread_ = std::thread([this] { run(); });
}

X11EventRecorder::~X11EventRecorder() {
  {
    // The lock must be released before the join: run() takes the same mutex to see stop_.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
}

bool X11EventRecorder::waitReady(std::string* error) {
  std::unique_lock lock(mutex_);
  // A failure in run() ends the wait at once instead of using up the five seconds.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return ready_ || failed_; });
  if (!ready_ && error) *error = failed_ ? error_ : "window did not come up";
  return ready_;
}

std::vector<RecordedXEvent> X11EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void X11EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool X11EventRecorder::waitFor(const std::function<bool(const std::vector<RecordedXEvent>&)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so it must not call events(), typedText() or clear() on this
  // recorder, which would deadlock. It is tested before the first wait, so events already recorded
  // count.
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

std::string X11EventRecorder::typedText() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const RecordedXEvent& e : events_) {
    if (e.kind == RecordedXEvent::Kind::keyPress) text += e.text;
  }
  return text;
}

std::vector<unsigned long> X11EventRecorder::currentKeysyms() {
  std::vector<unsigned long> result;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return result;
  int minKeycode = 0, maxKeycode = 0, per = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  const int count = maxKeycode - minKeycode + 1;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &per);
  if (syms) {
    // The table has `per` entries for each keycode: keycodes 8 to 255 with 7 each make 248 * 7 =
    // 1736. A keysym found on several keys or levels is returned as often as it occurs.
    for (int i = 0; i < count * per; ++i) {
      if (syms[i] != NoSymbol) result.push_back(syms[i]);
    }
    XFree(syms);
  }
  XCloseDisplay(display);
  return result;
}

void X11EventRecorder::run() {
  const auto fail = [this](const std::string& why) {
    std::lock_guard lock(mutex_);
    failed_ = true;
    error_ = why;
    changed_.notify_all();
  };
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the display (is DISPLAY set?)");

  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  // Keeps a window manager from placing or framing the window; the focus is therefore taken by
  // hand once it is mapped.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | StructureNotifyMask | FocusChangeMask;
  const Window window = XCreateWindow(
      display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
      DisplayHeight(display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);

  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                          XNFocusWindow, window, nullptr)
              : nullptr;
  if (!ic) {
    if (im) XCloseIM(im);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return fail("no input context for UTF-8 lookups");
  }
  XMapRaised(display, window);
  XFlush(display);

  bool mapped = false;
  const int fd = ConnectionNumber(display);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // XPending comes before poll because events may already sit in Xlib's own queue, where the
    // socket no longer shows them. The 10 ms limit lets an idle loop notice stop_.
    if (XPending(display) == 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    // An event the input method takes for itself must not be handled again here.
    if (XFilterEvent(&event, None)) continue;

    RecordedXEvent recorded;
    bool keep = true;
    switch (event.type) {
      case MapNotify:
        if (!mapped) {
          mapped = true;
          // Not possible before MapNotify: focusing a window that is not viewable is a BadMatch
          // error.
          XSetInputFocus(display, window, RevertToParent, CurrentTime);
          XSync(display, False);
        }
        keep = false;
        break;
      case FocusIn: {
        std::lock_guard lock(mutex_);
        ready_ = true;
        changed_.notify_all();
        keep = false;
        break;
      }
      case MappingNotify:
        // Xlib caches the keyboard mapping; without this, keys remapped during a test would be
        // looked up in the old one.
        XRefreshKeyboardMapping(&event.xmapping);
        keep = false;
        break;
      case MotionNotify:
        recorded.kind = RecordedXEvent::Kind::motion;
        recorded.x = event.xmotion.x_root;
        recorded.y = event.xmotion.y_root;
        recorded.state = event.xmotion.state;
        recorded.serverTime = event.xmotion.time;
        break;
      case ButtonPress:
      case ButtonRelease:
        recorded.kind = event.type == ButtonPress ? RecordedXEvent::Kind::buttonPress
                                                  : RecordedXEvent::Kind::buttonRelease;
        recorded.x = event.xbutton.x_root;
        recorded.y = event.xbutton.y_root;
        recorded.button = event.xbutton.button;
        // Pressing button 1 with nothing else held records state 0, and its release records 0x100
        // (Button1Mask).
        recorded.state = event.xbutton.state;
        recorded.serverTime = event.xbutton.time;
        break;
      case KeyPress: {
        recorded.kind = RecordedXEvent::Kind::keyPress;
        recorded.state = event.xkey.state;
        recorded.serverTime = event.xkey.time;
        char buffer[64];
        KeySym keysym = NoSymbol;
        Status status = 0;
        const int length = Xutf8LookupString(ic, &event.xkey, buffer, sizeof buffer, &keysym, &status);
        recorded.keysym = keysym;
        // Other statuses carry no text: a Shift press gives only a keysym, and on XBufferOverflow
        // the length returned is the size needed, which may exceed the buffer.
        if ((status == XLookupChars || status == XLookupBoth) && length > 0) {
          recorded.text.assign(buffer, static_cast<std::size_t>(length));
        }
        break;
      }
      case KeyRelease: {
        recorded.kind = RecordedXEvent::Kind::keyRelease;
        recorded.state = event.xkey.state;
        recorded.serverTime = event.xkey.time;
        KeySym keysym = NoSymbol;
        char buffer[8];
        // Xutf8LookupString is defined for key presses only, so a release goes through the plain
        // lookup and its text stays empty.
        XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        recorded.keysym = keysym;
        break;
      }
      default:
        keep = false;
    }
    // A slow client: every event it handles costs it this much time.
    if (busy_.count() > 0) std::this_thread::sleep_for(busy_);
    // The time stamp is taken after the sleep: with 20 ms per event, the last of ten waiting
    // events is stamped at least 200 ms after the first was taken up.
    if (keep) {
      recorded.receivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
      std::lock_guard lock(mutex_);
      events_.push_back(recorded);
      changed_.notify_all();
    }
  }
  XDestroyIC(ic);
  XCloseIM(im);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace korventa::test
