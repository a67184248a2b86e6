// The program's --help and --version answer without any display, and other arguments are refused once
// the application object has taken Qt's own options.
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

struct ProgramRun {
  int exitCode = -1;
  QString out;
  QString err;
};

ProgramRun runProgram(const QStringList& arguments, const QString& qpaPlatform) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  if (!qpaPlatform.isEmpty()) env.insert(QStringLiteral("QT_QPA_PLATFORM"), qpaPlatform);
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(KORVENTA_SUPPORT_PROGRAM), arguments);
  ProgramRun run;
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.exitCode = process.exitCode();
  run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(process.readAllStandardError());
  return run;
}

TEST(CommandLine, HelpAndVersionNeedNoDisplayOtherArgumentsAreRefused) {
  struct Row {
    QStringList arguments;
    QString qpaPlatform;  // empty: none, so a display would be needed
    int exitCode;
    QStringList inOut;    // texts that must be on stdout
    QStringList inErr;    // texts that must be on stderr
  };
  const QString version = QStringLiteral("korventa-support " KORVENTA_VERSION "\n");
  const QStringList help = {"Usage: korventa-support [options]", "-h, --help", "-v, --version",
                            "/etc/xdg/korventa/support.conf", "support.host", "support.caCertificates"};
  const std::vector<Row> rows = {
      {{"--version"}, {}, 0, {version}, {}},
      {{"-v"}, {}, 0, {version}, {}},
      {{"--help"}, {}, 0, help, {}},
      {{"-h"}, {}, 0, help, {}},
      // Help wins over options only Qt knows and over wrong ones.
      {{"-platform", "offscreen", "--help"}, {}, 0, help, {}},
      {{"--bogus", "--version"}, {}, 0, {version}, {}},
      // Anything else is read once the application object has taken Qt's options.
      {{"--bogus"}, "offscreen", 2, {}, {"Unknown option 'bogus'", "korventa-support --help"}},
      {{"extra"}, "offscreen", 2, {}, {"unexpected argument 'extra'"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.join(' ').toStdString());
    const ProgramRun run = runProgram(row.arguments, row.qpaPlatform);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.err.toStdString();
    for (const QString& text : row.inOut) EXPECT_TRUE(run.out.contains(text)) << run.out.toStdString();
    for (const QString& text : row.inErr) EXPECT_TRUE(run.err.contains(text)) << run.err.toStdString();
    if (row.inOut == QStringList{version}) {
      EXPECT_EQ(run.out, version) << "the version line alone";
    }
  }
}

}  // namespace
}  // namespace korventa
