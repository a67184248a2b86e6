// The metrics' own parts: histogram buckets, the Prometheus text they are written as, and the
// listen address of the endpoint.
#include "server/ServerOptions.h"
#include "server/metrics/MetricsRegistry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace korventa::server;

namespace {

TEST(HistogramTest, EachValueCountsInTheFirstBucketItDoesNotExceed) {
  Histogram h({0.01, 0.001, 0.1, 0.01});  // unsorted and repeated: sorted, once each
  ASSERT_EQ(h.upperBounds(), (std::vector<double>{0.001, 0.01, 0.1}));
  for (const double v : {0.0, 0.001, 0.0010001, 0.01, 0.05, 0.1, 0.5, 1e9, double(NAN), -1.0}) h.observe(v);
  // <=0.001: 0, 0.001, -1; <=0.01: + 0.0010001, 0.01; <=0.1: + 0.05, 0.1; +Inf: + 0.5, 1e9. NaN is dropped.
  EXPECT_EQ(h.cumulativeCounts(), (std::vector<std::uint64_t>{3, 5, 7, 9}));
  EXPECT_EQ(h.count(), 9u);
  EXPECT_DOUBLE_EQ(h.sum(), 0.001 + 0.0010001 + 0.01 + 0.05 + 0.1 + 0.5 + 1e9 - 1.0);
}

TEST(MetricsRegistryTest, WritesThePrometheusTextFormatWithTheNodeOnEverySeries) {
  MetricsRegistry r("node \"a\"\\1");
  Counter& denied = r.counter("x_refusals_total", "Refused.", {{"reason", "invalid"}});
  r.counter("x_refusals_total", "ignored", {{"reason", "locked"}}).add(2);
  denied.add();
  denied.add(-5);  // a counter never goes down
  EXPECT_EQ(&r.counter("x_refusals_total", "", {{"reason", "invalid"}}), &denied);
  int agents = 3;
  r.gauge("x_agents", "Agents\nonline.", [&] { return agents; });
  Histogram& h = r.histogram("x_seconds", "Took.", {0.5, 1});
  h.observe(0.25);
  h.observe(2);
  agents = 4;
  EXPECT_EQ(r.render(),
            "# HELP x_refusals_total Refused.\n"
            "# TYPE x_refusals_total counter\n"
            "x_refusals_total{node=\"node \\\"a\\\"\\\\1\",reason=\"invalid\"} 1\n"
            "x_refusals_total{node=\"node \\\"a\\\"\\\\1\",reason=\"locked\"} 2\n"
            "# HELP x_agents Agents\\nonline.\n"
            "# TYPE x_agents gauge\n"
            "x_agents{node=\"node \\\"a\\\"\\\\1\"} 4\n"
            "# HELP x_seconds Took.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{node=\"node \\\"a\\\"\\\\1\",le=\"0.5\"} 1\n"
            "x_seconds_bucket{node=\"node \\\"a\\\"\\\\1\",le=\"1\"} 1\n"
            "x_seconds_bucket{node=\"node \\\"a\\\"\\\\1\",le=\"+Inf\"} 2\n"
            "x_seconds_sum{node=\"node \\\"a\\\"\\\\1\"} 2.25\n"
            "x_seconds_count{node=\"node \\\"a\\\"\\\\1\"} 2\n");
}

TEST(MetricsRegistryTest, NumbersInTheirShortestExactForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"}, {1, "1"}, {0.00025, "0.00025"}, {0.0001, "1e-04"}, {0.1 + 0.2, "0.30000000000000004"}, {123456789, "123456789"},
               {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(MetricsRegistry::formatNumber(c.value), c.text) << c.text;
}

TEST(MetricsOptionsTest, ListenAddressAndNodeName) {
  const struct {
    const char* value;
    const char* address;  // nullptr: refused
    quint16 port;
  } cases[] = {{"127.0.0.1:9464", "127.0.0.1", 9464}, {"[::1]:0", "::1", 0}, {"0.0.0.0:65535", "0.0.0.0", 65535},
               {"::1:9464", nullptr, 0},  {"127.0.0.1", nullptr, 0},  {"127.0.0.1:65536", nullptr, 0},
               {"localhost:9464", nullptr, 0}, {":9464", nullptr, 0}, {"127.0.0.1:x", nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    QString address;
    quint16 port = 1;
    EXPECT_EQ(parseListenAddress(c.value, &address, &port), c.address != nullptr);
    if (c.address) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    }
  }
  const ParsedOptions off = parseServerOptions({"korventa-server"});
  ASSERT_TRUE(off.options.has_value());
  EXPECT_TRUE(off.options->metricsListen.isEmpty());
  EXPECT_FALSE(off.options->nodeName.isEmpty());
  const ParsedOptions on =
      parseServerOptions({"korventa-server", "--metrics-listen", "[::1]:9464", "--node-name", "node-2"});
  ASSERT_TRUE(on.options.has_value()) << on.message.toStdString();
  EXPECT_EQ(on.options->metricsListen, "::1");
  EXPECT_EQ(on.options->metricsPort, 9464);
  EXPECT_EQ(on.options->nodeName, "node-2");
  for (const QStringList& bad : {QStringList{"--metrics-listen", "9464"}, QStringList{"--node-name", ""},
                                 QStringList{"--node-name", QString(65, 'n')}, QStringList{"--node-name", "a\tb"}}) {
    const ParsedOptions p = parseServerOptions(QStringList{"korventa-server"} + bad);
    EXPECT_FALSE(p.options.has_value());
    EXPECT_TRUE(p.message.startsWith(bad.first())) << p.message.toStdString();
  }
}

}  // namespace
