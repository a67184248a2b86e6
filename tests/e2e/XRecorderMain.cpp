// An X client on the agent's display for the end-to-end test: a focused full-screen window that
// reports, one JSON object per line on stdout, every pointer button and key it receives: position,
// button, modifier state, keysym, the text of a key press, the X server's time stamp and the wall-clock
// time (ms since the epoch) at which it read the event. Runs until stdin closes.
#include "tests/platform/x11/X11EventRecorder.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using korventa::test::RecordedXEvent;

namespace {

std::string jsonString(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* kindName(RecordedXEvent::Kind kind) {
  switch (kind) {
    case RecordedXEvent::Kind::motion: return "motion";
    case RecordedXEvent::Kind::buttonPress: return "buttonPress";
    case RecordedXEvent::Kind::buttonRelease: return "buttonRelease";
    case RecordedXEvent::Kind::keyPress: return "keyPress";
    case RecordedXEvent::Kind::keyRelease: return "keyRelease";
  }
  return "?";
}

}  // namespace

int main() {
  korventa::test::X11EventRecorder recorder;
  std::string error;
  if (!recorder.waitReady(&error)) {
    std::printf("{\"error\":%s}\n", jsonString(error).c_str());
    return 1;
  }
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  size_t reported = 0;
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 20) > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    const auto events = recorder.events();
    for (; reported < events.size(); ++reported) {
      const RecordedXEvent& e = events[reported];
      if (e.kind == RecordedXEvent::Kind::motion) continue;
      std::printf("{\"kind\":\"%s\",\"x\":%d,\"y\":%d,\"button\":%u,\"state\":%u,\"keysym\":%lu,"
                  "\"time\":%lu,\"at\":%lld,\"text\":%s}\n",
                  kindName(e.kind), e.x, e.y, e.button, e.state, e.keysym, e.serverTime, e.receivedAtMs,
                  jsonString(e.text).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
