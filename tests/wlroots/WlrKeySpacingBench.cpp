// How far apart the virtual keyboard's key events must be for a client to read every character:
// per spacing (between key events) and settle time (after a keymap upload), a fresh poster (a new
// virtual keyboard, as each remote session makes) types a text of plain and non-US characters into
// the test's Qt window on a headless sway, several times; prints how many texts arrived whole and how
// many characters arrived. Run: build/tests/wlroots/wlroots_key_spacing_bench
#include "input/RemoteInputInjector.h"
#include "platform/wayland/WlrInputEventPoster.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdio>

namespace korventa {
namespace {

using namespace std::chrono_literals;

QString typedText(const QStringList& lines) {
  QString text;
  for (const QString& line : lines) {
    const QStringList parts = line.split(QLatin1Char(' '));
    if (parts.size() != 4 || parts[0] != QStringLiteral("key") || parts[3] == QStringLiteral("-")) continue;
    for (const QString& point : parts[3].split(QLatin1Char(','))) {
      const char32_t c = point.mid(2).toUInt(nullptr, 16);
      text += QString::fromUcs4(&c, 1);
    }
  }
  return text;
}

TEST(WlrKeySpacingBench, CharactersArrivingPerSpacing) {
  const QSize output{1280, 720};
  test::SwayHeadless sway(output);
  QString error;
  ASSERT_TRUE(sway.start(&error)) << error.toStdString();
  sway.exportDisplay();
  test::WaylandTestClient client;
  ASSERT_TRUE(client.start(sway.socketPath(), output, &error)) << error.toStdString();

  const QString text = QStringLiteral("Grüße € aus Köln, naïve Ωμέγα 日本 ok");
  const int trials = qEnvironmentVariableIntValue("KORVENTA_BENCH_TRIALS") > 0
                         ? qEnvironmentVariableIntValue("KORVENTA_BENCH_TRIALS") : 8;
  struct Setting {
    int spacingMs;
    int settleMs;
    int deviceSettleMs;
  };
  const auto run = [&](const Setting& s, const QString& text, int trials) {
    int whole = 0;
    qsizetype characters = 0;
    qint64 elapsedMs = 0;
    for (int t = 0; t < trials; ++t) {
      WlrInputEventPoster::Options options;
      options.keySpacing = std::chrono::milliseconds(s.spacingMs);
      options.keymapSettle = std::chrono::milliseconds(s.settleMs);
      options.deviceSettle = std::chrono::milliseconds(s.deviceSettleMs);
      QElapsedTimer timer;
      timer.start();
      auto poster = std::make_shared<WlrInputEventPoster>(options);
      ASSERT_TRUE(poster->isOpen());
      RemoteInputInjector injector(poster);
      client.clear();
      RemoteInput input;
      input.kind = RemoteInput::Kind::text;
      input.text = text;
      injector.handle(input);
      elapsedMs += timer.elapsed();
      client.waitFor([&](const QString&) { return typedText(client.lines()).size() >= text.size(); }, 3s);
      test::pumpFor(100ms);
      const QString got = typedText(client.lines());
      whole += got == text ? 1 : 0;
      if (got != text && text.size() < 100) std::printf("  got \"%s\"\n", qPrintable(got));
      characters += got.size();
    }
    std::printf("%-9d %-8d %-14d %2d/%-11d %4lld/%-11lld %.1f\n", s.spacingMs, s.settleMs, s.deviceSettleMs, whole,
                trials, static_cast<long long>(characters), static_cast<long long>(text.size()) * trials,
                static_cast<double>(elapsedMs) / trials);
    std::fflush(stdout);
  };
  const char* header = "%-9s %-8s %-14s %-14s %-16s %s\n";

  std::printf("The virtual keyboard is the seat's only keyboard (each poster's keyboard comes and goes):\n");
  std::printf(header, "spacing", "settle", "device settle", "whole texts", "characters", "ms per text");
  for (const Setting& s : {Setting{0, 0, 0}, Setting{0, 0, 50}, Setting{0, 0, 100}, Setting{0, 0, 200}, Setting{5, 0, 0}}) run(s, text, trials);

  // The person's own keyboard, present all the time as on a real desktop.
  WlrInputEventPoster personsKeyboard;
  ASSERT_TRUE(personsKeyboard.isOpen());
  client.waitFor([](const QString& line) { return line == QStringLiteral("focus"); });
  test::pumpFor(300ms);
  std::printf("The person's keyboard stays (as on a desktop with a keyboard):\n");
  std::printf(header, "spacing", "settle", "device settle", "whole texts", "characters", "ms per text");
  for (const Setting& s : {Setting{0, 0, 0}, Setting{0, 5, 0}, Setting{1, 0, 0}, Setting{2, 0, 0}, Setting{5, 0, 0}}) run(s, text, trials);

  // A long run of characters the keymap lacks: 130 distinct CJK characters twice (260 uploads; the
  // keymap grows to all its slots and they are bound again).
  QString distinct;
  for (char32_t c = 0x4e00; c < 0x4e00 + 130; ++c) distinct += QString::fromUcs4(&c, 1);
  std::printf("260 keymap uploads in a row (the person's keyboard stays):\n");
  std::printf(header, "spacing", "settle", "device settle", "whole texts", "characters", "ms per text");
  for (const Setting& s : {Setting{0, 0, 100}, Setting{0, 10, 100}, Setting{0, 20, 100}, Setting{0, 40, 100}}) {
    run(s, distinct + distinct, std::max(2, trials / 3));
  }
}

}  // namespace
}  // namespace korventa
