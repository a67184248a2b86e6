#pragma once
// What the process holds at one moment: open file descriptors, threads and resident memory, read
// from /proc/self.

#include <QDir>
#include <QList>
#include <QPair>
#include <QFile>
#include <QString>

#include <algorithm>

namespace korventa::test {

struct ProcessFigures {
  int fds = 0;
  int threads = 0;
  long rssKb = 0;

  double rssMb() const { return rssKb / 1024.0; }

  // The `count` mappings with the most resident memory, one line each ("<rss kB> <mapping>"), to show
  // where memory went when a figure is off.
  static QString largestMappings(int count) {
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return {};
    QList<QPair<long, QString>> mappings;
    QString current;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      if (!line.contains(':') || line.indexOf(' ') < line.indexOf(':')) {
        current = QString::fromUtf8(line).simplified();
      } else if (line.startsWith("Rss:")) {
        mappings.append({line.mid(4).trimmed().split(' ').first().toLong(), current});
      }
    }
    std::sort(mappings.begin(), mappings.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QString text;
    for (int i = 0; i < count && i < mappings.size(); ++i) {
      text += QStringLiteral("%1 kB %2\n").arg(mappings[i].first).arg(mappings[i].second);
    }
    return text;
  }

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
