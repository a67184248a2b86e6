// The agent's clipboard as it runs on a Wayland desktop, for the wlroots clipboard test: a window and
// the clipboard extension on Qt's clipboard, run as its own process with QT_QPA_PLATFORM=wayland (the
// test process itself runs on X11). A session is running from the start with its data channel open.
// Reports on stdout, one line each:
//   focus in | focus out          the window got or lost the keyboard focus
//   sent <json>                   a message the extension sends to the supporter
// and takes the supporter's messages on stdin, one JSON object a line.
#include "clipboard/ClipboardExtension.h"
#include "platform/qt/QtClipboard.h"
#include "StdinLines.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>
#include <string>

namespace {

void report(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Window : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), QColor(60, 60, 60)); }
  void focusInEvent(QFocusEvent*) override { report("focus in"); }
  void focusOutEvent(QFocusEvent*) override { report("focus out"); }
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  Window window;
  window.show();

  korventa::ClipboardExtension extension(std::make_shared<korventa::QtClipboard>());
  extension.begin([](const QJsonObject& message) {
    report("sent " + QJsonDocument(message).toJson(QJsonDocument::Compact));
  });
  extension.channelOpened();

  const auto input = korventa::test::readStdinLines([&](const std::string& line) {
    extension.handle(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  });
  const int code = app.exec();
  extension.end();
  return code;
}
