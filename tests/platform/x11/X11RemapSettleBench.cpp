// Measures how far apart new keycode bindings must be for a lagging client to read every typed
// character right. Types more distinct characters outside the keymap than there are spare keycodes
// (so keycodes get bound again) into clients that spend a fixed time on every event, for several
// spacings, and prints how many characters arrived right. Run under scripts/with-xvfb.sh; label bench.
#include "input/RemoteInputInjector.h"
#include "platform/x11/X11InputEventPoster.h"
#include "tests/platform/x11/X11EventRecorder.h"
#include "tests/support/EventLoop.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korventa {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int right = 0;
  int total = 0;
  qint64 postMs = 0;
};

Outcome typeInto(std::chrono::milliseconds busy, std::chrono::milliseconds spacing, const QString& text) {
  test::X11EventRecorder client(busy);
  std::string error;
  if (!client.waitReady(&error)) {
    ADD_FAILURE() << error;
    return {};
  }
  X11InputEventPoster::Options options;
  options.remapSpacing = spacing;
  auto poster = std::make_shared<X11InputEventPoster>(QByteArray(), options);
  RemoteInputInjector injector(poster);
  RemoteInput input;
  input.kind = RemoteInput::Kind::text;
  input.text = text;
  QElapsedTimer posting;
  posting.start();
  injector.handle(input);
  Outcome outcome;
  outcome.postMs = posting.elapsed();

  // One key press per character (none of them is on a shifted level).
  const auto presses = [&] {
    std::vector<std::string> texts;
    for (const auto& e : client.events()) {
      if (e.kind == test::RecordedXEvent::Kind::keyPress) texts.push_back(e.text);
    }
    return texts;
  };
  const QList<uint> scalars = text.toUcs4();
  test::waitUntil([&] { return presses().size() >= static_cast<std::size_t>(scalars.size()); }, 60s);
  const std::vector<std::string> got = presses();
  outcome.total = static_cast<int>(scalars.size());
  for (int i = 0; i < outcome.total && i < static_cast<int>(got.size()); ++i) {
    const char32_t c = scalars[i];
    outcome.right += got[i] == QString::fromUcs4(&c, 1).toStdString();
  }
  if (std::getenv("BENCH_VERBOSE")) {
    std::printf("spares %d; presses:", poster->spareKeycodeCount());
    for (const auto& e : client.events()) {
      if (e.kind == test::RecordedXEvent::Kind::keyPress) std::printf(" %s/%lx", e.text.c_str(), e.keysym);
    }
    std::printf("\n");
  }
  return outcome;
}

TEST(X11RemapSettleBench, SpacingAgainstSlowClients) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  // 72 distinct characters, none on a US keymap.
  const QString text = QString::fromUtf8(
      "αβγδεζηθικλμνξοπρστυφχψωабвгдежзийклмнопрстуфхцчшщъыьэюяאבגדהוזחטיכלמנסעפצקרשת");
  std::printf("%-8s %-10s %-10s %-8s\n", "busy/ev", "spacing", "right", "post ms");
  std::vector<std::chrono::milliseconds> busies{0ms, 2ms, 5ms};
  std::vector<std::chrono::milliseconds> spacings{0ms, 2ms, 5ms, 10ms, 15ms, 20ms, 25ms, 30ms, 40ms};
  if (const char* only = std::getenv("BENCH_ONLY")) {  // "busy,spacing" in ms
    int b = 0, sp = 0;
    std::sscanf(only, "%d,%d", &b, &sp);
    busies = {std::chrono::milliseconds(b)};
    spacings = {std::chrono::milliseconds(sp)};
  }
  for (const auto busy : busies) {
    for (const auto spacing : spacings) {
      const Outcome o = typeInto(busy, spacing, text);
      std::printf("%-8lld %-10lld %3d/%-6d %-8lld\n", static_cast<long long>(busy.count()),
                  static_cast<long long>(spacing.count()), o.right, o.total, static_cast<long long>(o.postMs));
      std::fflush(stdout);
      if (busy == 5ms && spacing == X11InputEventPoster::Options{}.remapSpacing) {
        EXPECT_EQ(o.right, o.total) << "the default spacing must keep up with the slow client";
      }
    }
  }
}

}  // namespace
}  // namespace korventa
