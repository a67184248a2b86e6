// Impaired-link benchmark: the agent's screen-sharing peer streams a moving screen (with the animator's
// frame counter) to headless Chromium across bench/link/with-impaired-link.sh's relay; prints one row a
// second of what the browser sees — frames decoded, frame width, freezes, NACK and PLI sent, bitrate
// received, round trip, how long its jitter buffer meant to hold the pictures and glass-to-glass
// latency — and a summary at the end.
//
//   bench/link/with-impaired-link.sh '<schedule>' korventa_link_bench [--seconds 60] [--animator-fps 60]
//       [--still-seconds S --then-fps F]   (after its first picture the screen stands still for S s, then
//                                           only the counter changes, F times a second, as when typing)
//       [--busy]                           (the animator's busy tiles: content that uses the link)
//       [--summary-json]                   (the summary also as one line "summary {...}")
//       [--file-mib N]                     (the person sends an N MiB file to the browser on the "files"
//                                           channel from the start of the measurement; each row shows the
//                                           MiB the browser has confirmed, the summary when it finished)
//       [--file-to-person-mib N]           (the supporter sends the person an N MiB file with the console's
//                                           own code, bench/browser/receiver.mjs "sendFile", from the start
//                                           of the measurement; the agent takes it as the session does and
//                                           each row shows the MiB on its disk)
//
// Run inside the relay's namespace "a"; the browser is started in namespace "b"
// ($KORVENTA_LINK_NETNS_B), and $KORVENTA_LINK_RELAY_PID gets SIGUSR1 when the measurement starts.
// Without those variables both run on loopback (the "before" of a comparison without a relay).
#include "bench/BenchSupport.h"
#include "bench/FrameCounterCode.h"
#include "input/RemoteInputInjector.h"
#include "platform/InputEventPoster.h"
#include "app/linux/LinuxWiring.h"
#include "transfer/FileReceiving.h"
#include "transfer/FileSending.h"

#include <QFile>
#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <signal.h>

#include <cstdio>
#include <optional>
#include <unordered_map>

using namespace korventa;
using namespace korventa::bench;

namespace {

// Stands in for the machine's input backend behind the RemoteInputInjector that the screen-sharing
// peer needs: every event handed to it is discarded, so nothing from the browser side can move the
// pointer or type on the desktop being measured.
class DroppingPoster : public InputEventPoster {
 public:
  void post(const InputEvent&) override {}
};

// Zero switches a feature off for stillSeconds, fileMiB and fileToPersonMiB. animatorFps counts
// only when stillSeconds is 0, and thenFps only when it is above 0.
struct Options {
  int seconds = 60;
  int animatorFps = 60;
  int stillSeconds = 0;
  int thenFps = 10;
  bool summaryJson = false;
  bool busy = false;
  int fileMiB = 0;
  int fileToPersonMiB = 0;
};

// Walks the arguments once; ++i consumes a value so that it isn't read as an option. Unknown
// arguments, and an option whose value is missing at the end, are skipped silently. toInt gives 0
// for text that is no number, and the lower bounds then apply: "--seconds abc" runs for 1 second,
// "--file-mib abc" sends no file.
Options parse(const QStringList& args) {
  Options options;
  for (int i = 1; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--seconds" && hasValue) options.seconds = std::max(1, args[++i].toInt());
    else if (args[i] == "--animator-fps" && hasValue) options.animatorFps = std::max(1, args[++i].toInt());
    else if (args[i] == "--still-seconds" && hasValue) options.stillSeconds = std::max(0, args[++i].toInt());
    else if (args[i] == "--then-fps" && hasValue) options.thenFps = std::max(1, args[++i].toInt());
    else if (args[i] == "--summary-json") options.summaryJson = true;
    else if (args[i] == "--busy") options.busy = true;
    else if (args[i] == "--file-mib" && hasValue) options.fileMiB = std::max(0, args[++i].toInt());
    else if (args[i] == "--file-to-person-mib" && hasValue) options.fileToPersonMiB = std::max(0, args[++i].toInt());
  }
  return options;
}

// The glass-to-glass latency of the frames in `samples` whose counter shows for the first time.
std::vector<double> latencies(const QJsonArray& samples, const std::unordered_map<std::uint32_t, double>& drawnAt,
                              std::unordered_map<int, bool>& seen) {
  std::vector<double> result;
  // Each sample is a pair: the counter read from the picture and the time in milliseconds when it
  // was seen. The caller keeps `seen` across calls, so a picture that stays on screen over several
  // samples or seconds counts once, with its earliest time.
  for (const QJsonValue& value : samples) {
    const QJsonArray sample = value.toArray();
    const int counter = sample[0].toInt();
    if (counter < 0 || seen[counter]) continue;
    // Marked even when the draw time is not known, so such a counter is not taken up later with a
    // longer delay.
    seen[counter] = true;
    const auto drawn = drawnAt.find(static_cast<std::uint32_t>(counter));
    // Both times have to come from the same clock in milliseconds: drawn at 1000.0 and seen at
    // 1050.0 gives 50 ms.
    if (drawn != drawnAt.end()) result.push_back(sample[1].toDouble() - drawn->second);
  }
  return result;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The last five seconds' values.
std::vector<double> tail(const std::vector<double>& values) {
  // With 8 values this copies those at index 3 to 7; with 3 it copies all three. Seconds the
  // browser did not answer leave no value, so the five may reach further back than five seconds.
  return {values.end() - std::min<std::ptrdiff_t>(5, std::ssize(values)), values.end()};
}

}  // namespace

// Starts the animator, then the agent's peer, then the browser, and waits for the first picture
// before measuring. The callbacks below fill the shared locals while waitUntil waits, and the loop
// reads them once a second. Returns 2 without a display, 1 when a part does not start or too few
// statistics come, and 0 otherwise, also when a file did not finish in time.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const Options options = parse(app.arguments());
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "link bench: no X display\n");
    return 2;
  }
  const QString netnsB = qEnvironmentVariable("KORVENTA_LINK_NETNS_B");
  const qint64 relayPid = qEnvironmentVariable("KORVENTA_LINK_RELAY_PID").toLongLong();

  // Counter to the time its frame was drawn, as the animator reports it; latencies() looks up what
  // the browser saw here.
  std::unordered_map<std::uint32_t, double> drawnAt;
  bool animatorReady = false;
  LineProcess animator;
  animator.onLine = [&](const QByteArray& line) {
    if (line == "ready") {
      animatorReady = true;
      return;
    }
    const QList<QByteArray> fields = line.split(' ');
    // The picture carries 16 bits of the counter, so the key is cut to the same 16: count 65537 is
    // stored under 1, which is what a reader gets from the blocks.
    if (fields.size() == 2) drawnAt[fields[0].toUInt() & 0xFFFF] = fields[1].toDouble();
  };
  auto startAnimator = [&](const QStringList& arguments) {
    // Cleared first, so that the wait below ends only on a "ready" from the process started here.
    animatorReady = false;
    return animator.start(QStringLiteral(KORVENTA_BENCH_ANIMATOR), arguments) &&
           waitUntil([&] { return animatorReady; }, 10000);
  };
  // "--still-seconds 20 --then-fps 5" gives the animator "--fps 5 --counter-only
  // --pause-after-first 20"; without a still time it just gets "--fps 60" or the rate asked for.
  QStringList animatorArguments =
      options.stillSeconds > 0
          ? QStringList{"--fps", QString::number(options.thenFps), "--counter-only", "--pause-after-first",
                        QString::number(options.stillSeconds)}
          : QStringList{"--fps", QString::number(options.animatorFps)};
  if (options.busy) animatorArguments << "--busy";
  if (!startAnimator(animatorArguments)) {
    std::fprintf(stderr, "link bench: the animator did not start\n");
    return 1;
  }

  const FrameCounterCode code;
  // The block layout is in screen pixels, so the screen's width goes along with it: in a video
  // 1920 wide a 48-pixel block measures 48 * 1920 / 2560 = 36. The animator's screen must be 2560
  // wide for this to hold.
  QJsonObject receiverOptions{{"sourceWidth", 2560},
                              {"code", QJsonObject{{"left", code.left}, {"top", code.top}, {"size", code.size},
                                                   {"bits", FrameCounterCode::kBits}}}};
  std::optional<QJsonObject> playing;
  std::vector<QJsonObject> stats;
  LineProcess browser;
  auto injector = std::make_shared<RemoteInputInjector>(std::make_shared<DroppingPoster>());
  std::shared_ptr<ScreenSharing> screen = makeScreenWebRTC(injector);
  // Declared after `browser` and so destroyed before it: signals still queued on this object are
  // dropped with it and can't write to a process object that is gone.
  QObject context;
  screen->onLocalSignal = [&browser, guard = QPointer<QObject>(&context)](const QJsonObject& payload) {
    // The queued call runs on the main thread, where `browser` lives, whichever thread the peer
    // reports from. The payload is captured by value because the call runs after this handler has
    // returned.
    QMetaObject::invokeMethod(guard.data(), [&browser, payload] {
      browser.write(QJsonObject{{"type", "signal"}, {"payload", payload}});
    }, Qt::QueuedConnection);
  };
  int closedReports = 0;
  screen->onClosed = [&closedReports] { ++closedReports; };
  std::optional<double> offerAt;
  std::optional<double> fileStartedAt;
  std::optional<double> fileDoneAt;
  QString fileState;
  browser.onLine = [&](const QByteArray& line) {
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    const QString type = event.value("type").toString();
    if (type == "signal") {
      // Only the first signal with a session description starts the first-frame clock; later
      // descriptions and signals without one leave it alone.
      if (event.value("payload").toObject().contains("sdp") && !offerAt) offerAt = monotonicSeconds();
      screen->handleRemoteSignal(event.value("payload").toObject());
    } else if (type == "playing") {
      playing = event;
    } else if (type == "stats") {
      // Answers are only appended; the measuring loop recognises a new one by the growing size.
      stats.push_back(event);
    } else if (type == "fileDone") {
      // Reported for the supporter's file. The state comes first in the text, since the summary
      // tests whether it starts with "saved".
      fileDoneAt = monotonicSeconds();
      fileState = event.value("state").toString() + QStringLiteral(" ") + event.value("status").toString();
    } else if (type == "error") {
      std::fprintf(stderr, "browser: %s\n", event.value("message").toString().toUtf8().constData());
    }
  };

  // The person's file, when asked for: sent as the session sends it, paced by the link adaptation.
  FileSending fileSending;
  QTemporaryDir fileDir;
  if (options.fileMiB > 0) {
    fileSending.begin(FileSending::Channel{[&](const QJsonObject& m) { screen->sendOnFileChannel(m); },
                                           [&](const QByteArray& b) { screen->sendBinaryOnFileChannel(b); },
                                           [&] { return screen->fileChannelBufferedAmount(); },
                                           [&] { return screen->fileChannelBudgetBps(); }},
                      [] { return true; });
    // The channel handlers are set before screen->start(), so neither the opening nor an early
    // message can be missed. Messages that don't decode are dropped.
    screen->onFileChannelOpen = [&] { fileSending.channelOpened(); };
    screen->onFileChannelMessage = [&](const QByteArray& bytes) {
      if (const auto message = transfer::decodeFileMessage(bytes)) fileSending.handle(*message);
    };
    QObject::connect(&fileSending, &FileSending::fileSent, [&] { fileDoneAt = monotonicSeconds(); });
  }
  // The supporter's file, when asked for: taken as the session takes it, accepted at once.
  FileReceiving fileReceiving(FileReceiving::Settings{[&] { return fileDir.path(); }, qint64(1) << 40,
                                                      FileReceiving::answerTime, nullptr});
  if (options.fileToPersonMiB > 0) {
    fileReceiving.begin([&](const QJsonObject& m) { screen->sendOnFileChannel(m); }, [] { return true; },
                        QStringLiteral("bench"));
    screen->onFileChannelMessage = [&](const QByteArray& bytes) { fileReceiving.handle(bytes); };
    // Nobody is there to answer the question, so it is accepted as soon as it is asked. The signal
    // also reports other changes, hence the check of the state.
    QObject::connect(&fileReceiving, &FileReceiving::changed, [&] {
      if (fileReceiving.state() == FileReceiving::State::asking) fileReceiving.accept();
    });
  }
  const auto fileMiBSoFar = [&] {
    // The cast comes before the division to keep fractions: 1572864 bytes show as 1.5.
    return double(options.fileMiB > 0 ? fileSending.confirmed() : fileReceiving.received()) / (1024 * 1024);
  };
  const int fileMiBAsked = std::max(options.fileMiB, options.fileToPersonMiB);

  // Runs before the browser is launched, so the peer is already started when the browser's first
  // signal reaches handleRemoteSignal.
  screen->start(QJsonArray{});
  const QString receiver = QStringLiteral(KORVENTA_SOURCE_DIR "/bench/browser/receiver.mjs");
  const QString optionsText = QString::fromUtf8(QJsonDocument(receiverOptions).toJson(QJsonDocument::Compact));
  const bool started = netnsB.isEmpty()
                           ? browser.start("node", {receiver, optionsText})
                           : browser.start("ip", {"netns", "exec", netnsB, "node", receiver, optionsText});
  // The long limit covers launching Node and Chromium as well as connecting and decoding the first
  // picture.
  if (!started || !waitUntil([&] { return playing.has_value(); }, 60000)) {
    std::fprintf(stderr, "link bench: no video arrived in the browser\n");
    screen->stop();
    return 1;
  }
  // Both ends are taken in this process, when the browser's lines arrive, so no clocks need
  // matching. NAN if no description was seen.
  const double firstFrameSeconds = offerAt ? monotonicSeconds() - *offerAt : NAN;
  std::printf("first frame %.2f s after the offer, at %dx%d\n", firstFrameSeconds, playing->value("width").toInt(),
              playing->value("height").toInt());

  browser.write(QJsonObject{{"type", "record"}});
  // The check matters: kill() with pid 0 would signal this whole process group, and an unset
  // variable reads as 0.
  if (relayPid > 0) ::kill(pid_t(relayPid), SIGUSR1);
  if (options.fileMiB > 0) {
    QFile file(fileDir.filePath(QStringLiteral("bench.bin")));
    if (!file.open(QIODevice::WriteOnly)) return 1;
    QByteArray piece(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < options.fileMiB; ++i) {
      // Random bytes can't be made smaller by compression on the way, so the size sent is the size
      // asked for. The fill works in 32-bit words, 262144 for each MiB, and overwrites the whole
      // uninitialised piece.
      QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
      file.write(piece);
    }
    file.close();
    // The clock starts once the file is written and closed, so making it does not count as
    // transfer time.
    fileStartedAt = monotonicSeconds();
    fileSending.sendFiles({QUrl::fromLocalFile(file.fileName())});
  }
  if (options.fileToPersonMiB > 0) {
    fileStartedAt = monotonicSeconds();
    browser.write(QJsonObject{{"type", "sendFile"}, {"mib", options.fileToPersonMiB}});
  }
  // Taken after the file was made, so that its generation does not show up as the agent's CPU use.
  const double cpuBefore = cpuSeconds();
  const double wallBefore = monotonicSeconds();
  std::printf("%4s %6s %6s %7s %8s %5s %5s %8s %7s %7s %8s %8s %8s\n", "s", "fps", "width", "freezes", "frozen_ms", "nack",
              "pli", "kbit/s", "rtt_ms", "hold_ms", "lat_p50", "lat_p95", "file_MiB");
  std::vector<double> fpsPerSecond;
  std::vector<double> fpsWhileFile;
  double frozenWhileFile = 0;
  double secondsWhileFile = 0;
  std::vector<double> holdPerSecond;
  std::vector<double> widths;
  std::vector<double> kbitPerSecond;
  std::vector<double> allLatencies;
  std::unordered_map<int, bool> seen;
  // The browser's counters run from its start, so values per second come from differences: `first`
  // is the base for the totals, `previous` for each row. The first answer therefore prints no row.
  std::optional<QJsonObject> first;
  std::optional<QJsonObject> previous;
  std::optional<double> firstAfterStill;
  for (int second = 1; second <= options.seconds; ++second) {
    // The condition never holds, so this waits out the time while events go on being handled.
    // Aiming at wallBefore + second rather than a fixed second keeps delays from adding up: 2.2 s
    // into the run, second 3 waits 800 ms.
    waitUntil([] { return false; }, int(1000 * (wallBefore + second - monotonicSeconds())));
    const std::size_t before = stats.size();
    browser.write(QJsonObject{{"type", "stats"}});
    if (!waitUntil([&] { return stats.size() > before; }, 5000)) {
      std::printf("%4d  (no answer from the browser)\n", second);
      // `previous` stays as it was, so the next row covers the longer gap, and its rates stay
      // right because they are divided by the browser's own elapsed time.
      continue;
    }
    const QJsonObject now = stats.back();
    const QJsonObject inbound = now.value("inbound").toObject();
    std::vector<double> secondLatencies = latencies(now.value("samples").toArray(), drawnAt, seen);
    // After the still time the counter's first step is the first change.
    for (const QJsonValue& value : now.value("samples").toArray()) {
      const QJsonArray sample = value.toArray();
      // Looks only for counter 1, once a run, and only when the animator has reported drawing it.
      if (options.stillSeconds == 0 || firstAfterStill || sample[0].toInt() != 1 || !drawnAt.count(1)) continue;
      firstAfterStill = sample[1].toDouble() - drawnAt[1];
      std::printf("first change after %d s still: on screen after %.1f ms\n", options.stillSeconds, *firstAfterStill);
    }
    allLatencies.insert(allLatencies.end(), secondLatencies.begin(), secondLatencies.end());
    if (!first) first = now;
    if (previous) {
      const QJsonObject was = previous->value("inbound").toObject();
      const auto delta = [&](const char* key) { return inbound.value(key).toDouble() - was.value(key).toDouble(); };
      const double seconds = (now.value("at").toDouble() - previous->value("at").toDouble()) / 1000.0;
      const double fps = delta("framesDecoded") / seconds;
      // 250000 bytes in one second are 2000 kbit/s.
      const double kbit = delta("bytesReceived") * 8 / 1000 / seconds;
      // The jitter buffer's target for the pictures it let go this second (playout delay included).
      const double emitted = delta("jitterBufferEmittedCount");
      // The target delay is a sum in seconds over the pictures let go: if it grows by 1.5 while 30
      // pictures leave, each was meant to be held 50 ms. With none let go the row shows NAN, which
      // is kept out of holdPerSecond because it can't be sorted for a median.
      const double holdMs = emitted > 0 ? 1000 * delta("jitterBufferTargetDelay") / emitted : NAN;
      fpsPerSecond.push_back(fps);
      kbitPerSecond.push_back(kbit);
      if (emitted > 0) holdPerSecond.push_back(holdMs);
      widths.push_back(inbound.value("frameWidth").toDouble());
      // The second in which the file finishes is left out, since fileDoneAt is set by the time its
      // row is worked out.
      if (fileStartedAt && !fileDoneAt) {
        fpsWhileFile.push_back(fps);
        frozenWhileFile += delta("totalFreezesDuration");
        secondsWhileFile += seconds;
      }
      // Freezes, NACK and PLI are differences over the row, while width and round trip are the
      // latest values. Durations arrive in seconds and are shown in milliseconds.
      std::printf("%4d %6.1f %6d %7.0f %8.0f %5.0f %5.0f %8.0f %7.0f %7.0f %8.1f %8.1f %8.1f\n", second, fps,
                  inbound.value("frameWidth").toInt(), delta("freezeCount"), 1000 * delta("totalFreezesDuration"),
                  delta("nackCount"), delta("pliCount"), kbit, 1000 * inbound.value("roundTripTime").toDouble(),
                  holdMs, median(secondLatencies), percentile(secondLatencies, 0.95),
                  fileMiBSoFar());
      // Output to a pipe or file is buffered in blocks; flushing lets each row be followed as it
      // happens.
      std::fflush(stdout);
    }
    previous = now;
  }
  // Read before anything is stopped, so that the teardown does not count.
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = monotonicSeconds() - wallBefore;
  screen->stop();
  browser.write(QJsonObject{{"type", "exit"}});
  browser.finish();
  animator.terminate();
  // Equal answers mean that only one came; the span would be 0 and the divisions below
  // meaningless.
  if (!first || !previous || first == previous) {
    std::fprintf(stderr, "link bench: too few statistics from the browser\n");
    return 1;
  }

  const QJsonObject a = first->value("inbound").toObject();
  const QJsonObject b = previous->value("inbound").toObject();
  // Covers first to last answer, not the whole run: 60 answered seconds give a span of about 59.
  const auto total = [&](const char* key) { return b.value(key).toDouble() - a.value(key).toDouble(); };
  const double span = (previous->value("at").toDouble() - first->value("at").toDouble()) / 1000.0;
  const double frozenPercent = 100.0 * total("totalFreezesDuration") / span;
  std::printf("summary: %.0f s; median %.1f fps, median width %.0f; %.0f freezes, frozen %.1f %% of the time; "
              "%.0f NACK, %.0f PLI; median %.0f kbit/s; jitter buffer hold median %.0f ms; "
              "latency p50 %.1f ms, p95 %.1f ms (%zu frames); "
              "first frame %.2f s; agent %.0f %% of one core; closed reports %d; load %s\n",
              span, median(fpsPerSecond), median(widths), total("freezeCount"), frozenPercent, total("nackCount"),
              total("pliCount"), median(kbitPerSecond), median(holdPerSecond), median(allLatencies), percentile(allLatencies, 0.95),
              allLatencies.size(), firstFrameSeconds, 100.0 * cpu / wall, closedReports,
              loadAverage().toUtf8().constData());
  if (fileMiBAsked > 0) {
    const char* way = options.fileMiB > 0 ? "from the person" : "to the person";
    // The person's file is done when FileSending reports it sent. The supporter's also needs the
    // browser's state to start with "saved"; with another state it is reported below as not
    // finished, together with that state.
    if (fileDoneAt && (options.fileMiB > 0 || fileState.startsWith(QStringLiteral("saved")))) {
      // 10 MiB in 4 s are 10 * 1048576 * 8 / 1000 / 4, about 20972 kbit/s.
      std::printf("file %s: %d MiB arrived whole %.1f s after it started (%.0f kbit/s)\n", way, fileMiBAsked,
                  *fileDoneAt - *fileStartedAt, fileMiBAsked * 1024.0 * 1024 * 8 / 1000 / (*fileDoneAt - *fileStartedAt));
    } else {
      std::printf("file %s: not finished (%s): %.1f of %d MiB confirmed\n", way,
                  fileState.isEmpty() ? "still running" : fileState.toUtf8().constData(), fileMiBSoFar(), fileMiBAsked);
    }
    std::printf("while the file ran: %.0f s, median %.1f fps, %zu of them below 10 fps, frozen %.1f %% of the time\n",
                secondsWhileFile, median(fpsWhileFile),
                std::size_t(std::count_if(fpsWhileFile.begin(), fpsWhileFile.end(), [](double f) { return f < 10; })),
                secondsWhileFile > 0 ? 100.0 * frozenWhileFile / secondsWhileFile : 0.0);
  }
  if (options.summaryJson) {
    // "seconds" is the measured span, not the time asked for. The tail values show how the stream
    // stood at the end of the link's schedule, which medians over the whole run would hide.
    const QJsonObject summary{{"seconds", span},
                              {"medianFps", median(fpsPerSecond)},
                              {"medianWidth", median(widths)},
                              {"framesDecoded", total("framesDecoded")},
                              {"freezeCount", total("freezeCount")},
                              {"frozenPercent", frozenPercent},
                              {"medianKbitPerSecond", median(kbitPerSecond)},
                              {"tailFps", median(tail(fpsPerSecond))},
                              {"tailKbitPerSecond", median(tail(kbitPerSecond))},
                              {"tailHoldMs", median(tail(holdPerSecond))},
                              {"latencyP50", median(allLatencies)},
                              {"latencyP95", percentile(allLatencies, 0.95)},
                              {"closedReports", closedReports}};
    // Compact form keeps the object on one line, so a script can pick it out by its "summary {"
    // start.
    std::printf("summary %s\n", QJsonDocument(summary).toJson(QJsonDocument::Compact).constData());
  }
  return 0;
}
