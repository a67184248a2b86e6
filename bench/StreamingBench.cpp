// Streaming benchmark: the agent's screen-sharing peer (ScreenWebRTC with the X11 capture and
// webrtcbin) streams a busy screen to headless Chromium on loopback; prints the frames per second the
// browser receives (decoded frames taken from the track) and their size, the agent's CPU use, and the
// glass-to-glass latency read from the frame counter that the animator draws: drawn on the X server ->
// decoded frame in the browser's page, both by wall clock (the browser's compositor adds up to one
// display frame on top).
//
//   korventa_streaming_bench [--seconds 20] [--animator-fps 60]
//
// Needs an X display (run it through bench/run-streaming-bench.sh, which brings a 2560x1440 Xvfb).
#include "bench/BenchSupport.h"
#include "bench/FrameCounterCode.h"
#include "input/RemoteInputInjector.h"
#include "platform/InputEventPoster.h"
#include "app/linux/LinuxWiring.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QThread>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

using namespace korventa;
using namespace korventa::bench;

namespace {

// Input is not part of this measurement; the poster drops what the injector makes.
class DroppingPoster : public InputEventPoster {
 public:
  void post(const InputEvent&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 20;
  int animatorFps = 60;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--seconds") seconds = std::max(1, args[++i].toInt());
    else if (args[i] == "--animator-fps") animatorFps = std::max(1, args[++i].toInt());
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "bench: no X display (run bench/run-streaming-bench.sh)\n");
    return 2;
  }

  // The busy screen, drawn by its own process so that its CPU is not counted as the agent's.
  std::unordered_map<std::uint32_t, double> drawnAt;
  bool animatorReady = false;
  LineProcess animator;
  animator.onLine = [&](const QByteArray& line) {
    if (line == "ready") {
      animatorReady = true;
      return;
    }
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() == 2) drawnAt[fields[0].toUInt() & 0xFFFF] = fields[1].toDouble();
  };
  if (!animator.start(QStringLiteral(KORVENTA_BENCH_ANIMATOR), {"--fps", QString::number(animatorFps)}) ||
      !waitUntil([&] { return animatorReady; }, 10000)) {
    std::fprintf(stderr, "bench: the animator did not start\n");
    return 1;
  }

  // The browser.
  const bench::FrameCounterCode code;
  QJsonObject options{{"sourceWidth", 2560},
                      {"code", QJsonObject{{"left", code.left}, {"top", code.top}, {"size", code.size},
                                           {"bits", bench::FrameCounterCode::kBits}}}};
  std::vector<QJsonObject> events;
  LineProcess browser;

  auto injector = std::make_shared<RemoteInputInjector>(std::make_shared<DroppingPoster>());
  std::shared_ptr<ScreenSharing> screen = makeScreenWebRTC(injector);
  QObject context;
  screen->onLocalSignal = [&browser, guard = QPointer<QObject>(&context)](const QJsonObject& payload) {
    // The answer may come on the WebRTC library's thread.
    QMetaObject::invokeMethod(guard.data(), [&browser, payload] {
      browser.write(QJsonObject{{"type", "signal"}, {"payload", payload}});
    }, Qt::QueuedConnection);
  };
  bool closed = false;
  screen->onClosed = [&closed] { closed = true; };
  browser.onLine = [&](const QByteArray& line) {
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    if (event.isEmpty()) return;
    if (event.value("type").toString() == "signal") {
      screen->handleRemoteSignal(event.value("payload").toObject());
      return;
    }
    if (event.value("type").toString() == "error") {
      std::fprintf(stderr, "browser: %s\n", event.value("message").toString().toUtf8().constData());
    }
    events.push_back(event);
  };
  const auto find = [&](const QString& type) -> std::optional<QJsonObject> {
    for (const auto& e : events) {
      if (e.value("type").toString() == type) return e;
    }
    return std::nullopt;
  };

  screen->start(QJsonArray{});
  const QString receiver = QStringLiteral(KORVENTA_SOURCE_DIR "/bench/browser/receiver.mjs");
  if (!browser.start("node", {receiver, QString::fromUtf8(QJsonDocument(options).toJson(QJsonDocument::Compact))})) {
    std::fprintf(stderr, "bench: node did not start\n");
    return 1;
  }
  if (!waitUntil([&] { return find("playing").has_value() || closed; }, 60000) || closed) {
    std::fprintf(stderr, "bench: no video arrived in the browser\n");
    screen->stop();
    return 1;
  }
  const QJsonObject playing = *find("playing");
  std::printf("video playing at %dx%d; warming up 3 s\n", playing.value("width").toInt(),
              playing.value("height").toInt());
  waitUntil([] { return false; }, 3000);

  const double cpuBefore = cpuSeconds();
  const double wallBefore = monotonicSeconds();
  browser.write(QJsonObject{{"type", "measure"}, {"seconds", seconds}});
  const bool measured = waitUntil([&] { return find("result").has_value(); }, (seconds + 60) * 1000);
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = monotonicSeconds() - wallBefore;
  screen->stop();
  browser.write(QJsonObject{{"type", "exit"}});
  browser.finish();
  animator.terminate();
  if (!measured) {
    std::fprintf(stderr, "bench: the browser sent no result\n");
    return 1;
  }

  const QJsonObject result = *find("result");
  const QJsonArray samples = result.value("samples").toArray();
  const double measuredSeconds = result.value("seconds").toDouble();
  std::map<QString, int> sizes;
  std::vector<double> latencies;
  std::unordered_map<std::uint32_t, bool> seen;
  int unreadable = 0;
  for (const QJsonValue& value : samples) {
    const QJsonArray sample = value.toArray();
    sizes[QStringLiteral("%1x%2").arg(sample[2].toInt()).arg(sample[3].toInt())]++;
    const int counter = sample[0].toInt();
    if (counter < 0) {
      ++unreadable;
      continue;
    }
    // The first time a counter is shown counts; a later frame with the same counter shows old content.
    if (seen[counter]) continue;
    seen[counter] = true;
    const auto drawn = drawnAt.find(static_cast<std::uint32_t>(counter));
    if (drawn != drawnAt.end()) latencies.push_back(sample[1].toDouble() - drawn->second);
  }
  const QJsonObject before = result.value("before").toObject();
  const QJsonObject after = result.value("after").toObject();
  const int decoded = after.value("framesDecoded").toInt() - before.value("framesDecoded").toInt();

  std::printf("measured %.1f s (agent wall %.1f s)\n", measuredSeconds, wall);
  const int presented = result.value("presented").toInt();
  std::printf("frames received: %lld = %.1f fps (decoder: %d = %.1f fps; <video> presented %d = %.1f fps); "
              "dropped %d, packets lost %d; codec %s\n",
              static_cast<long long>(samples.size()), samples.size() / measuredSeconds, decoded,
              decoded / measuredSeconds, presented, presented / measuredSeconds,
              after.value("framesDropped").toInt() - before.value("framesDropped").toInt(),
              after.value("packetsLost").toInt() - before.value("packetsLost").toInt(),
              after.value("codec").toString().toUtf8().constData());
  const auto perFrame = [&](const char* total, const char* count) {
    const double frames = after.value(count).toDouble() - before.value(count).toDouble();
    return frames > 0 ? 1000 * (after.value(total).toDouble() - before.value(total).toDouble()) / frames : NAN;
  };
  std::printf("browser: jitter buffer %.1f ms per frame, decoding %.1f ms per frame\n",
              perFrame("jitterBufferDelay", "jitterBufferEmittedCount"), perFrame("totalDecodeTime", "framesDecoded"));
  for (const auto& [size, count] : sizes) std::printf("frame size %s: %d frames\n", size.toUtf8().constData(), count);
  std::printf("agent CPU: %.2f s in %.1f s = %.0f %% of one core; %.1f ms per frame received\n", cpu, wall,
              100.0 * cpu / wall, samples.isEmpty() ? NAN : 1000.0 * cpu / samples.size());
  std::printf("machine load average during the run: %s\n", loadAverage().toUtf8().constData());
  std::printf("glass-to-glass latency (%zu frames read, %d unreadable): median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n",
              latencies.size(), unreadable, percentile(latencies, 0.5), percentile(latencies, 0.95),
              latencies.empty() ? NAN : *std::min_element(latencies.begin(), latencies.end()),
              latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
