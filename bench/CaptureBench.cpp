// Capture benchmark: what the X11 capture costs on a 2560x1440 screen that is idle, and on one that an
// animator redraws 60 times a second. Prints images delivered, the process's CPU use, the time from the
// grab request to the image being handed out, and how long after the animator drew a frame its image
// was handed out (read from the frame counter in the image).
//
//   korventa_capture_bench [--seconds 5]
#include "bench/FrameCounterCode.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/ScreenCapture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QProcess>
#include <QThread>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace korventa;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double clockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::lround(p * (values.size() - 1)))];
}

// Runs the event loop for `ms`, sleeping in it between events (so that the waiting costs no CPU).
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Run {
  std::mutex mutex;
  int images = 0;
  std::vector<double> grabMs;                        // grab request -> image handed out
  std::vector<std::pair<std::uint32_t, double>> counters;  // counter read from the image, wall clock then
};

// The animator's counter in a captured image of the whole screen; -1 when the blocks do not mirror.
int readCounter(const CapturedImage& image, const bench::FrameCounterCode& code) {
  const auto bright = [&](int index) {
    const auto block = code.block(index);
    const std::uint8_t* p = image.pixels + static_cast<std::size_t>(block.y + block.size / 2) * image.stride +
                            (block.x + block.size / 2) * 4;
    return (p[0] + p[1] + p[2]) / 3 > 127;
  };
  std::uint32_t counter = 0;
  for (int i = 0; i < bench::FrameCounterCode::kBits; ++i) {
    const bool bit = bright(i);
    if (bit == bright(i + bench::FrameCounterCode::kBits)) return -1;
    counter |= static_cast<std::uint32_t>(bit) << i;
  }
  return static_cast<int>(counter);
}

void measure(const char* label, int seconds, const std::unordered_map<std::uint32_t, double>* drawnAt) {
  auto capture = makeX11ScreenCapture();
  QString error;
  const auto display = capture->firstDisplay(&error);
  if (!display) {
    std::fprintf(stderr, "capture bench: %s\n", error.toUtf8().constData());
    return;
  }
  const bench::FrameCounterCode code;
  Run run;
  CaptureSettings settings;
  if (!capture->start(*display, settings, [&](CapturedImage image) {
        const double handedOut = clockMs(CLOCK_MONOTONIC);
        const int counter = drawnAt ? readCounter(image, code) : -1;
        const double wall = clockMs(CLOCK_REALTIME);
        std::lock_guard lock(run.mutex);
        ++run.images;
        run.grabMs.push_back(handedOut - image.timestampNs / 1e6);
        if (counter >= 0) run.counters.emplace_back(counter, wall);
      }, &error)) {
    std::fprintf(stderr, "capture bench: %s\n", error.toUtf8().constData());
    return;
  }
  pump(1000);  // first image and settling
  int imagesBefore;
  {
    std::lock_guard lock(run.mutex);
    imagesBefore = run.images;
    run.grabMs.clear();
    run.counters.clear();
  }
  const double cpuBefore = cpuSeconds();
  const double wallBefore = clockMs(CLOCK_MONOTONIC);
  pump(seconds * 1000);
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = (clockMs(CLOCK_MONOTONIC) - wallBefore) / 1000;
  capture->stop();

  std::lock_guard lock(run.mutex);
  const int images = run.images - imagesBefore;
  std::printf("%s, %dx%d: %d images in %.1f s (%.1f/s); CPU %.3f s = %.1f %% of one core", label, display->width,
              display->height, images, wall, images / wall, cpu, 100 * cpu / wall);
  if (images > 0) std::printf("; %.2f ms CPU per image", 1000 * cpu / images);
  std::printf("\n");
  if (!run.grabMs.empty()) {
    std::printf("  grab to hand-out: median %.2f ms, p95 %.2f ms\n", percentile(run.grabMs, 0.5),
                percentile(run.grabMs, 0.95));
  }
  if (drawnAt && !run.counters.empty()) {
    std::vector<double> delays;
    for (const auto& [counter, wallMs] : run.counters) {
      const auto drawn = drawnAt->find(counter);
      if (drawn != drawnAt->end()) delays.push_back(wallMs - drawn->second);
    }
    std::printf("  drawn to handed out: median %.1f ms, p95 %.1f ms (%zu images)\n", percentile(delays, 0.5),
                percentile(delays, 0.95), delays.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 5;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--seconds") seconds = std::max(1, args[++i].toInt());
  }

  measure("idle screen", seconds, nullptr);

  std::unordered_map<std::uint32_t, double> drawnAt;
  QProcess animator;
  QByteArray pending;
  bool ready = false;
  QObject::connect(&animator, &QProcess::readyReadStandardOutput, [&] {
    pending += animator.readAllStandardOutput();
    int newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(newline);
      pending.remove(0, newline + 1);
      if (line == "ready") {
        ready = true;
        continue;
      }
      const QList<QByteArray> fields = line.split(' ');
      if (fields.size() == 2) drawnAt[fields[0].toUInt() & 0xFFFF] = fields[1].toDouble();
    }
  });
  animator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  animator.start(QStringLiteral(KORVENTA_BENCH_ANIMATOR), {"--fps", "60"});
  QDeadlineTimer deadline(10000);
  while (!ready && !deadline.hasExpired()) pump(20);
  if (!ready) {
    std::fprintf(stderr, "capture bench: the animator did not start\n");
    return 1;
  }
  measure("busy screen (60 redraws/s)", seconds, &drawnAt);
  animator.terminate();
  animator.waitForFinished(3000);
  return 0;
}
