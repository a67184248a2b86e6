// Korventa Support: the customer-side agent of the remote-support service.
#include "app/CommandLine.h"
#include "app/KorventaSupportApp.h"
#include "platform/linux/ProcessMemory.h"

#include <QApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>

namespace {

QStringList rawArguments(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  return arguments;
}

// The window is small and plain (text, buttons, a code): Qt Quick's software renderer draws it without
// loading an OpenGL driver, which on a machine without a GPU is Mesa's llvmpipe with LLVM — about 90 MB
// resident for the life of the process. Whoever sets QT_QUICK_BACKEND still chooses.
void chooseWindowRenderer() {
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void print(std::FILE* stream, const QString& text) {
  std::fprintf(stream, "%s\n", text.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  korventa::tuneAllocatorForLongRuns();  // before Qt starts its threads
  // --help and --version answer without a display: before the application object connects to one.
  const korventa::CommandLine early = korventa::CommandLine::read(rawArguments(argc, argv));
  if (early.action() == korventa::CommandLine::Action::showHelp ||
      early.action() == korventa::CommandLine::Action::showVersion) {
    print(stdout, early.text());
    return 0;
  }

  chooseWindowRenderer();
  // A QApplication, for Qt's file dialog (app/FilePicker.h); the window itself is Qt Quick.
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("korventa-support"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Korventa Support"));
  QGuiApplication::setDesktopFileName(QStringLiteral("korventa-support"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/korventa/icons/korventa-support.svg")));

  // The application object has taken Qt's own options; anything left is not ours either.
  const korventa::CommandLine rest = korventa::CommandLine::read(QCoreApplication::arguments());
  if (rest.action() == korventa::CommandLine::Action::fail) {
    print(stderr, rest.text());
    return 2;
  }

  korventa::KorventaSupportApp support;
  if (!support.isLoaded()) {
    print(stderr, QStringLiteral("korventa-support: the window could not be loaded: ") + support.errorString());
    return 1;
  }
  support.show();
  return QGuiApplication::exec();
}
