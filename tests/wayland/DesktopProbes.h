#pragma once
// What the desktop tests read back: the frames a capture delivered and the lines a probe window printed;
// and the supporter's clicks and text carried into that window.

#include "input/RemoteInput.h"
#include "input/RemoteInputInjector.h"
#include "platform/ScreenCapture.h"
#include "tests/support/EventLoop.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSet>
#include <QSize>
#include <QStringList>

#include <mutex>

namespace korventa::test {

// What the capture delivered, from its streaming thread.
struct Frames {
  std::mutex mutex;
  int count = 0;
  QSize lastSize;
  QSet<QByteArray> distinctRows;  // hashes of one pixel row across the frames: changes when content moves

  void add(const CapturedImage& image) {
    const QByteArray row(reinterpret_cast<const char*>(image.pixels) + image.stride * (image.height / 2),
                         image.width * 4);
    const QByteArray hash = QCryptographicHash::hash(row, QCryptographicHash::Md5);
    std::lock_guard lock(mutex);
    ++count;
    lastSize = QSize(image.width, image.height);
    distinctRows.insert(hash);
  }
  int frames() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// Lines the probe window printed.
class ProbeOutput {
 public:
  explicit ProbeOutput(QProcess* process) : process_(process) {}
  QStringList lines() {
    while (process_ && process_->canReadLine()) {
      QString line = QString::fromUtf8(process_->readLine());
      if (line.endsWith(QLatin1Char('\n'))) line.chop(1);  // only the line's end: a typed space stays
      lines_ << line;
    }
    return lines_;
  }
  QString typedText() {
    QString text;
    for (const QString& line : lines()) {
      if (line.startsWith(QLatin1String("text ")) && line != QLatin1String("text \r")) text += line.mid(5);
    }
    return text;
  }

 private:
  QProcess* process_;
  QStringList lines_;
};

// A click of the supporter at x, y (fractions of the picture).
inline void clickAt(RemoteInputInjector& injector, double x, double y) {
  RemoteInput click;
  click.kind = RemoteInput::Kind::click;
  click.x = x;
  click.y = y;
  injector.handle(click);
}

// Clicks until the probe prints `line` (the first motion after a window appears may not be delivered).
inline bool clickUntilSeen(RemoteInputInjector& injector, ProbeOutput& probe, double x, double y,
                           const QString& line) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    clickAt(injector, x, y);
    if (waitUntil([&] { return probe.lines().contains(line); }, std::chrono::milliseconds(500))) return true;
  }
  return false;
}

// Types `text` and a Return, waits for the Return (it arrives as the text "\r") and gives what was typed.
inline QString typeInto(RemoteInputInjector& injector, ProbeOutput& probe, const QString& text) {
  RemoteInput typed;
  typed.kind = RemoteInput::Kind::text;
  typed.text = text;
  injector.handle(typed);
  RemoteInput enter;
  enter.kind = RemoteInput::Kind::key;
  enter.keyName = QStringLiteral("return");
  injector.handle(enter);
  waitUntil([&] { return probe.lines().contains(QStringLiteral("text \r")); }, std::chrono::milliseconds(5000));
  return probe.typedText();
}

}  // namespace korventa::test
