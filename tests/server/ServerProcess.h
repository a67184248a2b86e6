#pragma once
// The real server program started by a test on a free port of 127.0.0.1 with a state directory of the
// test's own; collects everything it writes (stdout and stderr together).

#include "tests/support/EventLoop.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <chrono>
#include <functional>

namespace korventa::test {

struct ServerProcess {
  QProcess process;
  QByteArray output;
  quint16 port = 0;

  // A program still running is killed; what it writes meanwhile no longer goes to `output`, which is
  // destroyed before `process`.
  ~ServerProcess() {
    QObject::disconnect(&process, &QProcess::readyRead, nullptr, nullptr);
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }

  // Starts it and waits until it listens; false (with the output kept) when it does not.
  // `beforeExec` runs in the child before the program (limits), `environment` adds variables,
  // `arguments` go after the usual ones.
  bool start(const QString& stateDir, const std::function<void()>& beforeExec = {},
             const QStringList& environment = {}, const QStringList& arguments = {}) {
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (beforeExec) process.setChildProcessModifier(beforeExec);
    if (!environment.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (const QString& entry : environment) env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
      process.setProcessEnvironment(env);
    }
    QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
    process.start(QStringLiteral(KORVENTA_SERVER_BINARY),
                  QStringList{"--port", "0", "--state-dir", stateDir, "--console-dir", QStringLiteral(KORVENTA_CONSOLE_DIR)} +
                      arguments);
    waitUntil([this] { return output.contains("agent endpoint") || process.state() == QProcess::NotRunning; },
              std::chrono::seconds(20));
    const QRegularExpressionMatch listening =
        QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(output));
    port = listening.hasMatch() ? static_cast<quint16>(listening.captured(1).toUInt()) : 0;
    return port != 0;
  }

  QString url(const char* path) const { return QStringLiteral("wss://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)); }
};

}  // namespace korventa::test
