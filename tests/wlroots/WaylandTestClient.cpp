// A Wayland client window for the wlroots tests, run as its own process with QT_QPA_PLATFORM=wayland.
// It fills the whole output (fullscreen) and reports on stdout, one line per event:
//   ready <width> <height>            each time it has painted at a new size
//   move <x> <y>                      pointer motion (window = output coordinates)
//   press|release <button> <x> <y>    button 1 left, 2 right, 3 middle
//   wheel <angleX> <angleY>           Qt angle delta (120 per notch; positive = up/left)
//   key <qtKey> <modifiers> <text>    a key press; text as space-free list of code points (U+...)
//   focus                             the window got keyboard focus
//   painted <n>                       answer to "count": how many times it has painted
// and takes commands on stdin: "fill RRGGBB" paints the window in that colour, "animate" moves a bar
// across it at 60 Hz (for the capture benchmark), "count" asks for the number of paints.
#include "StdinLines.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <QWheelEvent>

#include <cstdio>
#include <string>

namespace {

void report(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString codePoints(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("-");
  QStringList parts;
  for (char32_t c : text.toUcs4()) parts << QStringLiteral("U+%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
  return parts.join(QLatin1Char(','));
}

class Window : public QRasterWindow {
 public:
  Window() {
    connect(&animation_, &QTimer::timeout, this, [this] {
      ++step_;
      update();
    });
  }
  void fill(QColor color) {
    color_ = color;
    update();
  }
  void animate() { animation_.start(16); }
  int paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints_;
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), color_);
    if (animation_.isActive()) {
      const int barWidth = std::max(8, width() / 20);
      const int x = (step_ * 12) % std::max(1, width());
      painter.fillRect(QRect(x, 0, barWidth, height()), QColor(255, 255, 255));
      painter.fillRect(QRect(0, (step_ * 7) % std::max(1, height()), width(), 6), QColor(255, 128, 0));
    }
    if (size() != reported_) {
      reported_ = size();
      QTimer::singleShot(0, this, [this] { report(QStringLiteral("ready %1 %2").arg(width()).arg(height())); });
    }
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    report(QStringLiteral("move %1 %2").arg(e->position().x()).arg(e->position().y()));
  }
  void mousePressEvent(QMouseEvent* e) override { button(QStringLiteral("press"), e); }
  void mouseReleaseEvent(QMouseEvent* e) override { button(QStringLiteral("release"), e); }
  void wheelEvent(QWheelEvent* e) override {
    report(QStringLiteral("wheel %1 %2").arg(e->angleDelta().x()).arg(e->angleDelta().y()));
  }
  void keyPressEvent(QKeyEvent* e) override {
    report(QStringLiteral("key %1 %2 %3")
               .arg(e->key(), 0, 16)
               .arg(static_cast<uint>(e->modifiers()), 0, 16)
               .arg(codePoints(e->text())));
  }
  void focusInEvent(QFocusEvent*) override { report(QStringLiteral("focus")); }

 private:
  void button(const QString& what, QMouseEvent* e) {
    const int number = e->button() == Qt::LeftButton    ? 1
                       : e->button() == Qt::RightButton ? 2
                       : e->button() == Qt::MiddleButton ? 3
                                                         : 0;
    report(QStringLiteral("%1 %2 %3 %4").arg(what).arg(number).arg(e->position().x()).arg(e->position().y()));
  }

  QColor color_{40, 40, 40};
  QSize reported_;
  QTimer animation_;
  int step_ = 0;
  int paints_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  Window window;
  window.showFullScreen();

  const auto input = korventa::test::readStdinLines([&](const std::string& text) {
    const QString line = QString::fromStdString(text);
    if (line.startsWith(QStringLiteral("fill "))) window.fill(QColor(QLatin1Char('#') + line.mid(5)));
    if (line == QStringLiteral("animate")) window.animate();
    if (line == QStringLiteral("count")) report(QStringLiteral("painted %1").arg(window.paints()));
  });
  return app.exec();
}
