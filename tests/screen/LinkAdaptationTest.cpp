// The stream adapts to a slow link: the agent (the link benchmark's peer, ScreenWebRTC with the X11
// capture and webrtcbin) streams a moving screen to headless Chromium through a userspace relay
// between two network namespaces limited to 600 kbit/s with a 40 ms round trip. What the agent puts on
// the link settles below the link's rate (the relay counts it), and Chromium keeps decoding frames.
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

TEST(LinkAdaptation, SentBitrateSettlesBelowASlowLinkWhileChromiumDecodes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString relayLog = dir.filePath(QStringLiteral("relay.log"));
  QProcess run;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("KORVENTA_LINK_RELAY_LOG"), relayLog);
  environment.insert(QStringLiteral("KORVENTA_TRACE_LINK"), QStringLiteral("1"));  // the agent's side, on failure
  run.setProcessEnvironment(environment);
  run.start(QStringLiteral("bash"),
            {QStringLiteral(KORVENTA_SOURCE_DIR "/bench/link/with-impaired-link.sh"),
             QStringLiteral(R"([{"at":0,"rateKbps":600,"delayMs":20,"queueMs":400}])"),
             QStringLiteral(KORVENTA_LINK_BENCH), QStringLiteral("--seconds"), QStringLiteral("30"),
             QStringLiteral("--animator-fps"), QStringLiteral("30"), QStringLiteral("--summary-json")});
  ASSERT_TRUE(run.waitForStarted(10000));
  ASSERT_TRUE(run.waitForFinished(150000)) << "the run did not end";
  const QByteArray output = run.readAllStandardOutput();
  const QByteArray errors = run.readAllStandardError();
  ASSERT_EQ(run.exitCode(), 0) << output.constData() << errors.constData();

  QJsonObject summary;
  for (const QByteArray& line : output.split('\n')) {
    if (line.startsWith("summary {")) summary = QJsonDocument::fromJson(line.mid(8)).object();
  }
  ASSERT_FALSE(summary.isEmpty()) << output.constData();
  EXPECT_GE(summary.value("tailFps").toDouble(), 2.0) << "Chromium still decodes at the end\n"
                                                      << output.constData() << errors.constData();
  EXPECT_EQ(summary.value("closedReports").toInt(), 0) << output.constData();

  // What the agent sent into the link in each of the last 10 seconds.
  QFile log(relayLog);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  std::vector<double> offered;
  const QByteArray relaySeconds = log.readAll();
  for (const QByteArray& line : relaySeconds.split('\n')) {
    const QJsonObject second = QJsonDocument::fromJson(line).object();
    if (second.contains("t") && second.value("t").toInt() > 20) offered.push_back(second.value("offeredKbps").toDouble());
  }
  ASSERT_GE(offered.size(), 8u) << "the relay's clock did not run";
  std::printf("Chromium: %.1f fps in the last seconds; the agent offered the link %.0f kbit/s (median of the last 10 s)\n",
              summary.value("tailFps").toDouble(), median(offered));
  EXPECT_LT(median(offered), 0.95 * kLinkKbps) << output.constData() << relaySeconds.constData() << errors.constData();
  EXPECT_GT(median(offered), 0.2 * kLinkKbps) << "still sending video\n"
                                               << relaySeconds.constData() << errors.constData();
}

}  // namespace
