#pragma once
// What the process holds at one moment: open file descriptors, threads and resident memory, read
// from /proc/self.

#include <QDir>
#include <QFile>
#include <QString>

namespace korventa::test {

struct ProcessFigures {
  int fds = 0;
  int threads = 0;
  long rssKb = 0;

  double rssMb() const { return rssKb / 1024.0; }

  static ProcessFigures now() {
    ProcessFigures f;
    f.fds = entries(QStringLiteral("/proc/self/fd"));
    f.threads = entries(QStringLiteral("/proc/self/task"));
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) f.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
      }
    }
    return f;
  }

 private:
  // Counted without the descriptor that listing the directory itself holds open.
  static int entries(const QString& path) {
    return int(QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
  }
};

}  // namespace korventa::test
