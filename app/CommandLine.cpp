/*
 * Turns the argument list into one action and the text that belongs to it. The parser runs once,
 * then its results are checked in a fixed order: help, version, parse error, stray argument, and
 * only then a normal run. Nothing is printed and the process is not ended here.
 */
#include "app/CommandLine.h"

#include "settings/SupportSettings.h"

#include <QCommandLineParser>

#ifndef KORVENTA_VERSION
#error "KORVENTA_VERSION must be defined by the build"
#endif

namespace korventa {

namespace {

const QString kProgram = QStringLiteral("korventa-support");

QString description() {
  // Both paths go into one arg() call, so a "%2" inside the user's own path is not taken for a
  // place marker.
  return QStringLiteral(
             "Korventa Support lets a supporter see and control this computer after you allow it.\n"
             "\n"
             "Settings (INI files; the first that has a key wins):\n"
             "  %1\n"
             "      the user's: support.host, support.caCertificates, support.deviceId\n"
             "  %2\n"
             "      the machine's (also each $XDG_CONFIG_DIRS/korventa/support.conf): support.host,\n"
             "      support.caCertificates")
      .arg(SupportSettings::defaultFilePath(), QStringLiteral("/etc/xdg/korventa/support.conf"));
}

}  // namespace

CommandLine CommandLine::read(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(description());
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Show the version and exit."));
  parser.addOption(help);
  parser.addOption(version);

  // Unlike process(), parse() neither exits nor needs an application object. Its failure is held
  // back: "--help --foo" gives false here, yet help is set and wins.
  const bool parsed = parser.parse(arguments);
  // Help and version win over anything else on the line, also over options only Qt knows.
  if (parser.isSet(help)) {
    QString text = parser.helpText();
    // Without an application object the parser cannot know the program's name.
    text.replace(QStringLiteral("<executable_name>"), kProgram);
    return {Action::showHelp, text};
  }
  if (parser.isSet(version))
    return {Action::showVersion, kProgram + QStringLiteral(" ") + QStringLiteral(KORVENTA_VERSION)};
  const QString hint = QStringLiteral("\nTry '%1 --help' for more information.").arg(kProgram);
  if (!parsed) return {Action::fail, kProgram + QStringLiteral(": ") + parser.errorText() + hint};
  // The parser accepts bare words without an error, so they are refused here; with "foo bar" the
  // message names only foo.
  if (!parser.positionalArguments().isEmpty()) {
    return {Action::fail, kProgram + QStringLiteral(": unexpected argument '") +
                              parser.positionalArguments().constFirst() + QStringLiteral("'") + hint};
  }
  return {Action::run, {}};
}

}  // namespace korventa
