// The stream adapts to a slow link: the agent (the link benchmark's peer, ScreenWebRTC with the X11
// capture and webrtcbin) streams a moving screen to headless Chromium through a userspace relay
// between two network namespaces. Limited to 600 kbit/s with a 40 ms round trip, what the agent puts on
// the link settles below the link's rate (the relay counts it), and Chromium keeps decoding frames; on a
// link that loses packets Chromium holds pictures for about a round trip, as the agent asks.
// Needs root for the namespaces; fails (does not skip) without.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr double kLinkKbps = 600;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One run of the link benchmark's agent and receiver through the relay, with the agent's trace.
struct LinkRun {
  QByteArray output;
  QByteArray errors;
  QByteArray relaySeconds;  // the relay's line a second
  QJsonObject summary;
};

void runThroughLink(const QString& schedule, int seconds, LinkRun* result) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString relayLog = dir.filePath(QStringLiteral("relay.log"));
  QProcess run;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("KORVENTA_LINK_RELAY_LOG"), relayLog);
  environment.insert(QStringLiteral("KORVENTA_TRACE_LINK"), QStringLiteral("1"));  // the agent's side, on failure
  run.setProcessEnvironment(environment);
  run.start(QStringLiteral("bash"),
            {QStringLiteral(KORVENTA_SOURCE_DIR "/bench/link/with-impaired-link.sh"), schedule,
             QStringLiteral(KORVENTA_LINK_BENCH), QStringLiteral("--seconds"), QString::number(seconds),
             QStringLiteral("--animator-fps"), QStringLiteral("30"), QStringLiteral("--summary-json")});
  ASSERT_TRUE(run.waitForStarted(10000));
  ASSERT_TRUE(run.waitForFinished(150000)) << "the run did not end";
  result->output = run.readAllStandardOutput();
  result->errors = run.readAllStandardError();
  ASSERT_EQ(run.exitCode(), 0) << result->output.constData() << result->errors.constData();
  for (const QByteArray& line : result->output.split('\n')) {
    if (line.startsWith("summary {")) result->summary = QJsonDocument::fromJson(line.mid(8)).object();
  }
  ASSERT_FALSE(result->summary.isEmpty()) << result->output.constData();
  QFile log(relayLog);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  result->relaySeconds = log.readAll();
}

TEST(LinkAdaptation, SentBitrateSettlesBelowASlowLinkWhileChromiumDecodes) {
  LinkRun run;
  runThroughLink(QStringLiteral(R"([{"at":0,"rateKbps":600,"delayMs":20,"queueMs":400}])"), 30, &run);
  if (HasFatalFailure()) return;
  const QJsonObject& summary = run.summary;
  EXPECT_GE(summary.value("tailFps").toDouble(), 2.0) << "Chromium still decodes at the end\n"
                                                      << run.output.constData() << run.errors.constData();
  EXPECT_EQ(summary.value("closedReports").toInt(), 0) << run.output.constData();

  // What the agent sent into the link in each of the last 10 seconds.
  std::vector<double> offered;
  for (const QByteArray& line : run.relaySeconds.split('\n')) {
    const QJsonObject second = QJsonDocument::fromJson(line).object();
    if (second.contains("t") && second.value("t").toInt() > 20) offered.push_back(second.value("offeredKbps").toDouble());
  }
  ASSERT_GE(offered.size(), 8u) << "the relay's clock did not run";
  std::printf("Chromium: %.1f fps in the last seconds; the agent offered the link %.0f kbit/s (median of the last 10 s)\n",
              summary.value("tailFps").toDouble(), median(offered));
  EXPECT_LT(median(offered), 0.95 * kLinkKbps) << run.output.constData() << run.relaySeconds.constData()
                                               << run.errors.constData();
  EXPECT_GT(median(offered), 0.2 * kLinkKbps) << "still sending video\n"
                                               << run.relaySeconds.constData() << run.errors.constData();
}

// On a link that loses packets (100 ms round trip, 2 % loss) Chromium asks for repairs, and the agent
// asks it to hold pictures for about a round trip: its jitter buffer's target follows (left to itself,
// Chromium aimed at ~35 ms on such a link, and a repaired picture came as a freeze).
TEST(LinkAdaptation, OnALossyLinkChromiumHoldsPicturesForARoundTrip) {
  LinkRun run;
  runThroughLink(QStringLiteral(R"([{"at":0,"rateKbps":1500,"delayMs":50,"loss":0.02}])"), 20, &run);
  if (HasFatalFailure()) return;
  const double holdMs = run.summary.value("tailHoldMs").toDouble();
  std::printf("Chromium's jitter buffer aimed at %.0f ms in the last seconds\n", holdMs);
  EXPECT_GE(holdMs, 70) << run.output.constData() << run.errors.constData();
  EXPECT_LE(holdMs, 250) << run.output.constData() << run.errors.constData();
  EXPECT_GE(run.summary.value("tailFps").toDouble(), 2.0) << run.output.constData();
}

}  // namespace
