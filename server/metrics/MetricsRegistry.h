#pragma once
// The server's metrics by name, written in the Prometheus text format (version 0.0.4). Every series
// carries the label node="<name of this server process>", so the series of several nodes stay apart
// when one Prometheus scrapes them all. Counters and histograms are kept here; gauges are read from
// their owner when the metrics are written.

#include "server/metrics/Counter.h"
#include "server/metrics/Histogram.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace korventa::server {

using MetricLabels = QList<QPair<QString, QString>>;

class MetricsRegistry {
 public:
  explicit MetricsRegistry(QString node);

  // The series `name` with `labels`, made on first use; the reference stays valid as long as the
  // registry. All series of one name share the first `help` given for it.
  Counter& counter(const QString& name, const QString& help, const MetricLabels& labels = {});
  Histogram& histogram(const QString& name, const QString& help,
                       std::vector<double> upperBounds = Histogram::latencyBounds());
  void gauge(const QString& name, const QString& help, std::function<double()> read);
  // A counter kept by its owner and read when the metrics are written.
  void counterReadFrom(const QString& name, const QString& help, std::function<double()> read);

  QByteArray render() const;

  // A label value as the text format writes it between quotes.
  static QByteArray escapeLabelValue(const QString& value);
  // A number as the text format writes it (+Inf, -Inf, NaN, else the shortest exact form).
  static QByteArray formatNumber(double value);

 private:
  enum class Kind { counter, gauge, histogram };
  struct Series {
    MetricLabels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    QString name;
    QString help;
    Kind kind;
    std::deque<Series> series;
  };
  Family& family(const QString& name, const QString& help, Kind kind);
  QByteArray labelText(const MetricLabels& labels, const QString& extraName = {},
                       const QByteArray& extraValue = {}) const;
  void renderFamily(const Family& f, QByteArray& out) const;

  QString node_;
  std::deque<Family> families_;
};

}  // namespace korventa::server
