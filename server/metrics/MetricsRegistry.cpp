/*
 * Keeps metrics as families of one name, each with its series, and writes them all out as text in
 * render(). For a counter or histogram the caller gets a reference and updates the object
 * directly; a gauge or a counter kept elsewhere is a function called during render(). Counters and
 * histograms are heap objects of their own, so adding more does not move those already handed out.
 * Nothing here takes a lock, so updates and rendering must not run at the same time.
 */
#include "server/metrics/MetricsRegistry.h"

#include <QLocale>

#include <cmath>

namespace korventa::server {

MetricsRegistry::MetricsRegistry(QString node) : node_(std::move(node)) {}

// Searches by name alone: for a name already there, `help` and `kind` are ignored, so a name must
// stay with one kind. New families go to the end, which keeps the output in the order of first
// use.
MetricsRegistry::Family& MetricsRegistry::family(const QString& name, const QString& help, Kind kind) {
  for (Family& f : families_) {
    if (f.name == name) return f;
  }
  families_.push_back({name, help, kind, {}});
  return families_.back();
}

Counter& MetricsRegistry::counter(const QString& name, const QString& help, const MetricLabels& labels) {
  Family& f = family(name, help, Kind::counter);
  for (Series& s : f.series) {
    // Labels are compared as an ordered list, so the same pairs in another order make a second
    // series.
    if (s.labels == labels) return *s.counter;
  }
  f.series.push_back({labels, std::make_unique<Counter>(), nullptr, {}});
  return *f.series.back().counter;
}

Histogram& MetricsRegistry::histogram(const QString& name, const QString& help, std::vector<double> upperBounds) {
  Family& f = family(name, help, Kind::histogram);
  // A histogram family has a single series without labels. The bounds count only on the first
  // call; later ones get the existing histogram with its old bounds.
  if (f.series.empty()) f.series.push_back({{}, nullptr, std::make_unique<Histogram>(std::move(upperBounds)), {}});
  return *f.series.front().histogram;
}

void MetricsRegistry::gauge(const QString& name, const QString& help, std::function<double()> read) {
  Family& f = family(name, help, Kind::gauge);
  // A second call replaces the reader, where adding one would write the same series twice.
  f.series.clear();
  f.series.push_back({{}, nullptr, nullptr, std::move(read)});
}

// Clearing the series would also destroy counters that counter() handed out under this name, so a
// name must use only one of the two ways.
void MetricsRegistry::counterReadFrom(const QString& name, const QString& help, std::function<double()> read) {
  Family& f = family(name, help, Kind::counter);
  f.series.clear();
  f.series.push_back({{}, nullptr, nullptr, std::move(read)});
}

QByteArray MetricsRegistry::escapeLabelValue(const QString& value) {
  QByteArray out;
  // Going byte by byte is enough: in UTF-8 these three ASCII characters never occur inside a
  // longer sequence.
  for (const char ch : value.toUtf8()) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else out += ch;
  }
  return out;
}

QByteArray MetricsRegistry::formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// For node n1 and the label reason=full the result is {node="n1",reason="full"}. `extraValue` is
// written as it is, without escaping, so it must already be in its final form, as a number from
// formatNumber() is.
QByteArray MetricsRegistry::labelText(const MetricLabels& labels, const QString& extraName,
                                      const QByteArray& extraValue) const {
  QByteArray out = "{node=\"" + escapeLabelValue(node_) + '"';
  for (const auto& [name, value] : labels) out += ',' + name.toUtf8() + "=\"" + escapeLabelValue(value) + '"';
  if (!extraName.isEmpty()) out += ',' + extraName.toUtf8() + "=\"" + extraValue + '"';
  return out + '}';
}

void MetricsRegistry::renderFamily(const Family& f, QByteArray& out) const {
  // Indexed by the value of Kind, so the order must match the enum.
  static const char* const kTypes[] = {"counter", "gauge", "histogram"};
  const QByteArray name = f.name.toUtf8();
  QByteArray help = f.help.toUtf8();
  // Backslashes go first; the other way round, the backslash of a new \n would be doubled. Quotes
  // stay as they are, since help text is not quoted.
  help.replace('\\', "\\\\").replace('\n', "\\n");
  out += "# HELP " + name + ' ' + help + '\n';
  out += "# TYPE " + name + ' ' + kTypes[static_cast<int>(f.kind)] + '\n';
  for (const Series& s : f.series) {
    if (f.kind == Kind::counter) {
      // A series without a Counter of its own came from counterReadFrom() and has a reader
      // instead.
      out += name + labelText(s.labels) + ' ' + formatNumber(s.counter ? s.counter->value() : s.read()) + '\n';
    } else if (f.kind == Kind::gauge) {
      out += name + labelText(s.labels) + ' ' + formatNumber(s.read()) + '\n';
    } else {
      const Histogram& h = *s.histogram;
      const std::vector<std::uint64_t> counts = h.cumulativeCounts();
      for (size_t i = 0; i < counts.size(); ++i) {
        // There is one count more than there are bounds: with three bounds, index 3 has none and
        // is written as le="+Inf".
        const double bound = i < h.upperBounds().size() ? h.upperBounds()[i] : INFINITY;
        out += name + "_bucket" + labelText(s.labels, "le", formatNumber(bound)) + ' ' +
               QByteArray::number(static_cast<qulonglong>(counts[i])) + '\n';
      }
      out += name + "_sum" + labelText(s.labels) + ' ' + formatNumber(h.sum()) + '\n';
      out += name + "_count" + labelText(s.labels) + ' ' + QByteArray::number(static_cast<qulonglong>(h.count())) + '\n';
    }
  }
}

QByteArray MetricsRegistry::render() const {
  QByteArray out;
  for (const Family& f : families_) renderFamily(f, out);
  return out;
}

}  // namespace korventa::server
