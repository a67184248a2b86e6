// A Wayland client for the desktop tests: one full-screen window with a bar that moves every frame
// (moving content for the capture), which reports on stdout, one line each, what reaches it:
//   ready                      the window is shown
//   size <width> <height>      the window's size, whenever it changes (full screen: its monitor's)
//   text <utf-8>               text of a key press
//   key <Qt key code>          a key press without text
//   press <button> <x> <y>     a mouse button pressed at window coordinates
//   wheel <dx> <dy>            wheel steps (angle delta / 120)
// Arguments: frames a second of the moving bar (default 30); the name of the screen (monitor, e.g. "Meta-1")
// to be full screen on, not the first one (Qt starts every window there and tells only of a move), and
// which must hold the pointer (without it: full screen where the desktop puts it).
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QRasterWindow>
#include <QTimer>
#include <QWheelEvent>

#include <cstdio>

namespace {

void report(const QByteArray& line) {
  std::fwrite(line.constData(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class ProbeWindow : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), QColor(40, 60, 90));
    const int x = (frame_ * 16) % qMax(1, width());
    painter.fillRect(x, 0, 120, height(), QColor(250, 200, 40));
    if (!shown_) {
      shown_ = true;
      QTimer::singleShot(0, [] { report("ready"); });
    }
  }
  void resizeEvent(QResizeEvent* event) override {
    report("size " + QByteArray::number(event->size().width()) + ' ' + QByteArray::number(event->size().height()));
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!event->text().isEmpty()) {
      report("text " + event->text().toUtf8());
    } else {
      report("key " + QByteArray::number(event->key()));
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    report("press " + QByteArray::number(static_cast<int>(event->button())) + ' ' +
           QByteArray::number(qRound(event->position().x())) + ' ' + QByteArray::number(qRound(event->position().y())));
  }
  void wheelEvent(QWheelEvent* event) override {
    report("wheel " + QByteArray::number(event->angleDelta().x() / 120) + ' ' +
           QByteArray::number(event->angleDelta().y() / 120));
  }

 public:
  void advance() {
    ++frame_;
    update();
  }

 private:
  int frame_ = 0;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ProbeWindow window;
  window.setTitle(QStringLiteral("korventa input probe"));
  if (argc > 2) {
    // A client cannot choose where its window opens, and GNOME makes it full screen on the output it is
    // on: shown as a normal window first (GNOME opens it on the pointer's monitor), full screen once it is
    // on the named one.
    const QString wanted = QString::fromUtf8(argv[2]);
    QObject::connect(&window, &QWindow::screenChanged, &window, [&window, wanted](QScreen* screen) {
      if (screen && screen->name() == wanted) window.showFullScreen();
    });
    window.show();
  } else {
    window.showFullScreen();
  }
  QTimer animation;
  QObject::connect(&animation, &QTimer::timeout, &window, &ProbeWindow::advance);
  const int fps = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 30;
  animation.start(1000 / fps);
  return app.exec();
}
