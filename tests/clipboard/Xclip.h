#pragma once
// xclip (Debian package xclip) as the person's other X program in the clipboard tests: reading the
// CLIPBOARD selection, and owning it as a "Copy" in another program does.

#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace korventa::test {

inline QString xclipPath() { return QStandardPaths::findExecutable(QStringLiteral("xclip")); }

// Runs `xclip -o` while this process's event loop keeps answering the X server (the agent may own the
// selection, and Qt serves it from the loop).
inline std::optional<QString> readWithXclip() {
  QProcess xclip;
  xclip.start(xclipPath(), {"-selection", "clipboard", "-o"});
  QEventLoop loop;
  QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(std::chrono::seconds(20), &loop, &QEventLoop::quit);
  if (xclip.state() != QProcess::NotRunning) loop.exec();
  if (xclip.state() != QProcess::NotRunning) {
    xclip.kill();
    xclip.waitForFinished();
    return std::nullopt;
  }
  if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(xclip.readAllStandardOutput());
}

// Another program that copied `text`: xclip owns the selection, in the foreground, until destroyed.
class XclipOwner {
 public:
  explicit XclipOwner(const QString& text) {
    process_.start(xclipPath(), {"-quiet", "-selection", "clipboard", "-i"});
    started_ = process_.waitForStarted();
    process_.write(text.toUtf8());
    process_.closeWriteChannel();
  }
  ~XclipOwner() {
    process_.kill();
    process_.waitForFinished();
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

  bool started() const { return started_; }

 private:
  QProcess process_;
  bool started_ = false;
};

}  // namespace korventa::test
