// Two node buses in one process on a real PostgreSQL: device claims that say who had the device, the
// claims a node makes again after it was taken for dead, the dead nodes it remembers, and what it
// counts for the metrics.
#include "server/cluster/NodeBus.h"
#include "server/metrics/ServerMetrics.h"
#include "server/store/Database.h"
#include "tests/server/store/TestDatabases.h"
#include "tests/support/EventLoop.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

namespace korventa::test {
namespace {

using namespace std::chrono_literals;
using server::NodeBus;

class NodeBusTest : public FreshPostgresTest {
 protected:
  void SetUp() override {
    FreshPostgresTest::SetUp();
    if (HasFatalFailure()) return;
    a = join();
    b = join();
    ASSERT_TRUE(a && b);
  }

  std::unique_ptr<NodeBus> join() const {
    QString error;
    // Heartbeats only when the test asks (beat()).
    const server::cluster::LivenessTimes times{3'600'000, 5'000};
    auto bus = NodeBus::join(server::Database::open(location, &error), times, &error);
    EXPECT_TRUE(bus) << error.toStdString();
    return bus;
  }

  std::unique_ptr<NodeBus> a;
  std::unique_ptr<NodeBus> b;
};

TEST_F(NodeBusTest, AClaimSaysWhichNodeHadTheDeviceAndClaimingAgainLeavesOthersTheirs) {
  EXPECT_EQ(a->claim("111111111"), "");
  EXPECT_EQ(a->claim("111111111"), "");  // its own already
  EXPECT_EQ(b->claim("111111111"), a->nodeId());
  EXPECT_EQ(a->ownerOf("111111111"), b->nodeId());
  EXPECT_EQ(b->counts().takeovers, 1u);
  EXPECT_EQ(a->counts().takeovers, 0u);

  // a, taken for dead meanwhile, claims what it still holds: the device b has now stays b's.
  a->claimAgain({"111111111", "222222222"});
  EXPECT_EQ(a->ownerOf("111111111"), b->nodeId());
  EXPECT_EQ(a->ownerOf("222222222"), a->nodeId());
}

TEST_F(NodeBusTest, ADeadNodeIsToldOnceAndForgottenWhenNothingHereRefersToIt) {
  QSet<QString> linked{b->nodeId()};
  QStringList toldDead;
  a->linkedNodes = [&] { return linked; };
  a->onNodeDead = [&](const QString& node) { toldDead << node; };
  const QString gone = b->nodeId();
  b.reset();  // leaves: its row goes

  a->beat();
  a->beat();
  EXPECT_EQ(toldDead, QStringList{gone});
  EXPECT_EQ(a->counts().nodesDeclaredDead, 1u);
  EXPECT_EQ(a->counts().nodesAlive, 1);

  // Its requests ended: nothing refers to it, so it is forgotten; were it linked again, it is told again.
  linked.clear();
  a->beat();
  linked.insert(gone);
  a->beat();
  EXPECT_EQ(toldDead, (QStringList{gone, gone}));
}

TEST_F(NodeBusTest, TheMetricsShowTheMessagesTheirDelayAndTheNodesAlive) {
  server::ServerMetrics metrics("b");
  metrics.watch(*b);
  int arrived = 0;
  b->onMessage = [&](const QString& from, const QJsonObject& m) {
    EXPECT_EQ(from, a->nodeId());
    EXPECT_EQ(m.value("kind").toString(), "test");
    ++arrived;
  };
  a->send(b->nodeId(), {{"kind", "test"}});
  a->send(b->nodeId(), {{"kind", "test"}, {"large", QString(9000, u'x')}});  // through a row
  ASSERT_TRUE(waitUntil([&] { return arrived == 2; }, 5s));
  b->beat();

  const QByteArray scrape = metrics.render();
  for (const char* line : {"korventa_cluster_messages_received_total{node=\"b\"} 2",
                           "korventa_cluster_messages_sent_total{node=\"b\"} 0",
                           "korventa_cluster_nodes_alive{node=\"b\"} 2",
                           "korventa_cluster_bus_latency_seconds_count{node=\"b\"} 2",
                           "korventa_cluster_takeovers_total{node=\"b\"} 0"}) {
    EXPECT_TRUE(scrape.contains(line)) << line << "\n" << scrape.toStdString();
  }
  EXPECT_EQ(a->counts().sent, 2u);
}

}  // namespace
}  // namespace korventa::test
