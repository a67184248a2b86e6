// Cost of the wlroots screencopy capture: a headless sway (pixman, no GPU) with one 1920x1080 output
// and the test window animating on it at 60 Hz; the capture runs at 30 frames a second with four
// buffers, and each image is read once (a checksum of every 64th row), as an encoder would touch it.
// Prints frames a second and CPU of the capturing process, of sway and of the animating client, then
// the same on a still screen. With --all, sway has two 1920x1080 outputs side by side (the window
// animating on the first) and the capture composes both into one 3840x1080 image ("all").
//   build/tests/wlroots/korventa_wlr_capture_bench [--seconds N] [--all]
#include "platform/wayland/WlrScreenCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/wlroots/SwayHeadless.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using namespace std::chrono_literals;

double cpuSecondsOfSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process (and its waited-for children) from /proc/<pid>/stat.
double cpuSecondsOf(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 15) return 0;
  const double ticks = fields[11].toDouble() + fields[12].toDouble();
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// setpriv execs sway in place, so the started process is sway itself.
struct Measurement {
  int frames = 0;
  double seconds = 0;
  double selfCpu = 0;
  double swayCpu = 0;
  double clientCpu = 0;
  int paints = 0;
};

// How many times the window has painted so far.
int paintsOf(korventa::test::WaylandTestClient& client) {
  client.clear();
  client.send(QStringLiteral("count"));
  const std::optional<QString> line =
      client.waitFor([](const QString& l) { return l.startsWith(QStringLiteral("painted ")); });
  return line ? line->mid(8).toInt() : 0;
}

Measurement measure(std::atomic<int>& frames, qint64 swayPid, korventa::test::WaylandTestClient& client,
                    std::chrono::seconds duration) {
  const qint64 clientPid = client.pid();
  const int paints0 = paintsOf(client);
  const int frames0 = frames.load();
  const double self0 = cpuSecondsOfSelf();
  const double sway0 = cpuSecondsOf(swayPid);
  const double client0 = cpuSecondsOf(clientPid);
  QElapsedTimer timer;
  timer.start();
  korventa::test::pumpFor(duration);
  Measurement m;
  m.seconds = timer.elapsed() / 1000.0;
  m.frames = frames.load() - frames0;
  m.selfCpu = (cpuSecondsOfSelf() - self0) / m.seconds * 100;
  m.swayCpu = (cpuSecondsOf(swayPid) - sway0) / m.seconds * 100;
  m.clientCpu = (cpuSecondsOf(clientPid) - client0) / m.seconds * 100;
  m.paints = paintsOf(client) - paints0;
  return m;
}

void print(const char* what, const Measurement& m) {
  std::printf("%-26s %5.1f fps captured (window painted %5.1f fps)   CPU: agent %5.1f %%  sway %5.1f %%  window %5.1f %%\n",
              what, m.frames / m.seconds, m.paints / m.seconds, m.selfCpu, m.swayCpu, m.clientCpu);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 10;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--all") == 0) all = true;
  }
  const QSize output{1920, 1080};
  using Output = korventa::test::SwayHeadless::Output;
  korventa::test::SwayHeadless sway(
      all ? std::vector<Output>{{QStringLiteral("HEADLESS-1"), output, {0, 0}, QString()},
                                {QStringLiteral("HEADLESS-2"), output, {output.width(), 0}, QString()}}
          : std::vector<Output>{{QStringLiteral("HEADLESS-1"), output, {0, 0}, QString()}});
  QString error;
  if (!sway.start(&error)) {
    std::fprintf(stderr, "sway: %s\n", qPrintable(error));
    return 1;
  }
  sway.exportDisplay();
  korventa::test::WaylandTestClient client;
  if (!client.start(sway.socketPath(), output, &error)) {
    std::fprintf(stderr, "client: %s\n", qPrintable(error));
    return 1;
  }

  std::atomic<int> frames{0};
  std::atomic<std::uint64_t> checksum{0};
  auto capture = korventa::makeWlrScreenCapture();
  std::optional<korventa::CaptureDisplay> display = capture->firstDisplay(&error);
  if (all && display) display = korventa::CaptureDisplay{QStringLiteral("all"), 0, 0, 2 * output.width(), output.height()};
  if (!display || !capture->start(*display, {30, 4, true},
                                  [&](korventa::CapturedImage image) {
                                    std::uint64_t sum = 0;
                                    for (int y = 0; y < image.height; y += 64) {
                                      const auto* row = reinterpret_cast<const std::uint32_t*>(
                                          image.pixels + static_cast<std::ptrdiff_t>(y) * image.stride);
                                      for (int x = 0; x < image.width; ++x) sum += row[x];
                                    }
                                    checksum += sum;
                                    ++frames;
                                  },
                                  &error)) {
    std::fprintf(stderr, "capture: %s\n", qPrintable(error));
    return 1;
  }
  std::printf("wlroots screencopy, sway %dx%d headless (pixman), capture %s at 30 fps, 4 buffers, %d s per row\n",
              display->width, display->height, all ? "of both outputs composed" : "of the output", seconds);
  korventa::test::pumpFor(1s);
  print("still screen", measure(frames, sway.pid(), client, std::chrono::seconds(seconds)));
  client.send(QStringLiteral("animate"));
  korventa::test::pumpFor(1s);
  print("moving content (60 Hz)", measure(frames, sway.pid(), client, std::chrono::seconds(seconds)));
  capture->stop();
  print("moving content, no capture", measure(frames, sway.pid(), client, std::chrono::seconds(seconds)));
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum.load()));
  return 0;
}
