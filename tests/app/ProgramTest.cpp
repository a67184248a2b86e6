// The program as started from a shell: --help and --version answer without any display, other arguments
// are refused once the application object has taken Qt's own options, and a window that cannot load (a
// QML module missing) ends the program with the reason instead of a crash.
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace korventa {
namespace {

struct ProgramRun {
  int exitCode = -1;
  QString out;
  QString err;
};

ProgramRun runProgram(const QStringList& arguments, const QString& qpaPlatform,
                      const QString& program = QStringLiteral(KORVENTA_SUPPORT_PROGRAM),
                      const QString& configHome = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  if (!qpaPlatform.isEmpty()) env.insert(QStringLiteral("QT_QPA_PLATFORM"), qpaPlatform);
  if (!configHome.isEmpty()) env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(program, arguments);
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

// Fills `to` with links to every entry of `from` except `left`.
bool linkEntriesBut(const QString& from, const QString& to, const QString& left) {
  if (!QDir().mkpath(to)) return false;
  for (const QString& entry : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
    if (entry != left && !QFile::link(from + u'/' + entry, to + u'/' + entry)) return false;
  }
  return true;
}

// The program copied beside a qt.conf whose QML import directory is Qt's own without QtQuick.Layouts.
TEST(Program, AWindowThatCannotLoadEndsWithTheReason) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString qtQml = QLibraryInfo::path(QLibraryInfo::QmlImportsPath);
  const QString imports = dir.filePath(QStringLiteral("qml"));
  ASSERT_TRUE(linkEntriesBut(qtQml, imports, QStringLiteral("QtQuick")));
  ASSERT_TRUE(linkEntriesBut(qtQml + QStringLiteral("/QtQuick"), imports + QStringLiteral("/QtQuick"),
                             QStringLiteral("Layouts")));
  const QString program = dir.filePath(QStringLiteral("korventa-support"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KORVENTA_SUPPORT_PROGRAM), program));
  QFile conf(dir.filePath(QStringLiteral("qt.conf")));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write(QStringLiteral("[Paths]\nPrefix=%1\nLibraries=%2\nPlugins=%3\nQmlImports=%4\n")
                 .arg(QLibraryInfo::path(QLibraryInfo::PrefixPath), QLibraryInfo::path(QLibraryInfo::LibrariesPath),
                      QLibraryInfo::path(QLibraryInfo::PluginsPath), imports)
                 .toUtf8());
  conf.close();

  const ProgramRun run = runProgram({}, QStringLiteral("offscreen"), program, dir.filePath(QStringLiteral("config")));
  EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
  EXPECT_TRUE(run.err.contains(QStringLiteral("korventa-support: the window could not be loaded:"))) << run.err.toStdString();
  EXPECT_TRUE(run.err.contains(QStringLiteral("QtQuick.Layouts"))) << run.err.toStdString();
}

}  // namespace
}  // namespace korventa
