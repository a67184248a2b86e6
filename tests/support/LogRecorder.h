#pragma once
// Records every message logged through Qt while it lives (and keeps them from the console).

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace korventa::test {

class LogRecorder {
 public:
  LogRecorder() {
    lines().clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
      lines() << message;
    });
  }
  ~LogRecorder() { qInstallMessageHandler(previous_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  static QStringList& lines() {
    static QStringList recorded;
    return recorded;
  }
  static bool saw(const QString& part) {
    for (const QString& line : lines()) {
      if (line.contains(part)) return true;
    }
    return false;
  }

 private:
  QtMessageHandler previous_ = nullptr;
};

}  // namespace korventa::test
