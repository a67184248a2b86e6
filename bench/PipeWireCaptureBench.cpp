// Capture benchmark of the Wayland desktop path: the agent's portal session and PipeWire capture on a
// headless GNOME desktop (mutter 1920x1080, PipeWire, WirePlumber, xdg-desktop-portal-gnome, all started
// here), with a full-screen window whose content moves at 60 frames a second. The desktop's dialog is
// answered through AT-SPI. Prints the images delivered per second (the capture is capped at 30) and the
// CPU use of the agent's process, of mutter and of PipeWire over the measured time.
//
//   korventa_pipewire_capture_bench [--seconds 10]
#include "platform/wayland/PipeWireScreenCapture.h"
#include "platform/wayland/PortalRemoteDesktop.h"
#include "tests/support/EventLoop.h"
#include "tests/wayland/HeadlessGnome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstdio>

using namespace korventa;

namespace {

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// User plus system time of another process, from /proc/<pid>/stat.
double processCpuSeconds(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 10;
  const QStringList args = app.arguments();
  const int at = args.indexOf(QStringLiteral("--seconds"));
  if (at >= 0 && at + 1 < args.size()) seconds = qMax(1, args[at + 1].toInt());

  test::HeadlessGnome gnome;
  if (!gnome.error().isEmpty()) {
    std::fprintf(stderr, "desktop: %s\n", qPrintable(gnome.error()));
    return 1;
  }
  QProcessEnvironment windowEnv;
  windowEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
  QProcess* window = gnome.startClient(QStringLiteral(KORVENTA_INPUT_PROBE_WINDOW), {QStringLiteral("60")}, windowEnv);
  if (!window || !test::waitUntil([&] { return window->canReadLine(); }, std::chrono::milliseconds(10000))) {
    std::fprintf(stderr, "the animated window did not show\n");
    return 1;
  }

  auto portal = std::make_shared<PortalRemoteDesktop>(gnome.bus(QStringLiteral("agent")));
  PipeWireScreenCapture capture(portal, /*withInput=*/true, 1);
  std::atomic<int> images{0};
  QSize size;
  std::optional<CaptureFailure> failure;
  capture.onDisplaySize = [&](QSize s) { size = s; };
  capture.onFailed = [&](CaptureFailure reason) { failure = reason; };
  QString error;
  CaptureSettings settings;  // 30 images a second at most, 4 in flight: what the agent uses
  capture.start(*capture.firstDisplay(&error), settings, [&](CapturedImage) { ++images; }, &error);

  QProcess dialog;
  dialog.setProcessEnvironment(gnome.environment());
  dialog.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(KORVENTA_SOURCE_DIR "/tests/wayland/consent_dialog.py"), QStringLiteral("share"),
                QStringLiteral("--interaction")});
  test::waitUntil([&] { return dialog.state() == QProcess::NotRunning; }, std::chrono::milliseconds(30000));
  if (dialog.exitCode() != 0 ||
      !test::waitUntil([&] { return images.load() > 10 || failure.has_value(); }, std::chrono::milliseconds(15000)) ||
      failure.has_value()) {
    std::fprintf(stderr, "no capture (failure %d): %s\n", failure ? static_cast<int>(*failure) : -1, dialog.readAllStandardError().constData());
    return 1;
  }

  const qint64 mutter = gnome.processId(QStringLiteral("mutter"));
  const qint64 pipewire = gnome.processId(QStringLiteral("pipewire"));
  const int imagesBefore = images.load();
  const double ownBefore = ownCpuSeconds();
  const double mutterBefore = processCpuSeconds(mutter);
  const double pipewireBefore = processCpuSeconds(pipewire);
  QElapsedTimer clock;
  clock.start();
  test::pumpFor(std::chrono::seconds(seconds));
  const double wall = clock.elapsed() / 1000.0;
  const int delivered = images.load() - imagesBefore;

  std::printf("PipeWire capture %dx%d, content moving at 60 fps, %.1f s\n", size.width(), size.height(), wall);
  std::printf("  images delivered: %d (%.1f per second)\n", delivered, delivered / wall);
  std::printf("  agent CPU: %.0f %% of one core\n", 100.0 * (ownCpuSeconds() - ownBefore) / wall);
  std::printf("  mutter CPU: %.0f %% of one core\n", 100.0 * (processCpuSeconds(mutter) - mutterBefore) / wall);
  std::printf("  pipewire CPU: %.0f %% of one core\n", 100.0 * (processCpuSeconds(pipewire) - pipewireBefore) / wall);
  capture.stop();
  return 0;
}
