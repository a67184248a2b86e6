// Korventa Support: the customer-side agent of the remote-support service.
#include "app/KorventaSupportApp.h"
#include "platform/linux/ProcessMemory.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QTranslator>

#include <cstdio>

int main(int argc, char** argv) {
  korventa::tuneAllocatorForLongRuns();  // before Qt starts its threads
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("korventa-support"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Korventa Support"));
  QGuiApplication::setDesktopFileName(QStringLiteral("korventa-support"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/korventa/icons/korventa-support.svg")));

  // The window's texts are German and serve as translation keys; a translation for the user's
  // language is used when one is built in, otherwise the German texts show.
  QTranslator translator;
  if (translator.load(QLocale(), QStringLiteral("korventa-support"), QStringLiteral("_"),
                      QStringLiteral(":/korventa/i18n"))) {
    QGuiApplication::installTranslator(&translator);
  }

  korventa::KorventaSupportApp support;
  if (!support.isLoaded()) {
    std::fprintf(stderr, "korventa-support: the window could not be loaded: %s\n",
                 qPrintable(support.errorString()));
    return 1;
  }
  support.show();
  return QGuiApplication::exec();
}
