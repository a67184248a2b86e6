// The pure parts of several nodes: what goes through NOTIFY and when a node counts as dead.
#include "server/cluster/BusFrame.h"
#include "server/cluster/NodeLiveness.h"

#include <gtest/gtest.h>

namespace korventa::server::cluster {
namespace {

// Checks the two parts of the cluster code that need no database: the form of messages between
// nodes, and the decision which nodes are dead. A message is encoded into an envelope, which
// travels inside the notification if it fits and otherwise as the key of a row. Reading goes the
// other way, first the payload and then the envelope, and each step refuses what it does not
// recognise. Time is passed in as a number, so the liveness cases need no waiting.
const QString kNodeA = QStringLiteral("0123456789abcdef");
const QString kNodeB = QStringLiteral("fedcba9876543210");

TEST(BusFrameTest, AnEnvelopeComesBackAsItWentInlineOrThroughARow) {
  const QJsonObject small{{"kind", "to-supporter"}, {"ticket", "t1"}, {"message", QJsonObject{{"type", "waiting"}}}};
  const QByteArray envelope = encodeEnvelope({kNodeA, small});
  const auto payload = inlinePayload(envelope);
  ASSERT_TRUE(payload);
  const Payload read = readPayload(*payload);
  ASSERT_TRUE(read.envelope);
  EXPECT_FALSE(read.rowKey);
  const auto back = decodeEnvelope(*read.envelope);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, kNodeA);
  EXPECT_EQ(back->message, small);

  // This payload carries the row's key alone, so the reader gets a key and no envelope and has to
  // fetch the envelope itself.
  const Payload row = readPayload(rowPayload(4711));
  EXPECT_FALSE(row.envelope);
  ASSERT_TRUE(row.rowKey);
  EXPECT_EQ(*row.rowKey, 4711);
}

TEST(BusFrameTest, OnlyEnvelopesUnderPostgresqlsLimitGoInline) {
  // A browser's offer of a few kilobytes, with non-ASCII text that JSON keeps as UTF-8 (bytes count).
  const auto withText = [](qsizetype chars, const QString& unit) {
    return encodeEnvelope({kNodeA, {{"kind", "from-supporter"}, {"sdp", QString(unit).repeated(chars)}}});
  };
  const QByteArray overhead = withText(0, "x");
  // The 1 is the marker byte that an inline payload puts before the envelope. With room characters
  // of text the payload is exactly kMaxNotifyPayload bytes long, and one more no longer fits.
  const qsizetype room = kMaxNotifyPayload - 1 - overhead.size();
  EXPECT_TRUE(inlinePayload(withText(room, "x")));
  EXPECT_EQ(inlinePayload(withText(room, "x"))->size(), kMaxNotifyPayload);
  EXPECT_FALSE(inlinePayload(withText(room + 1, "x")));
  EXPECT_FALSE(inlinePayload(withText(room / 2 + 1, QStringLiteral("ä"))));  // two bytes each
  EXPECT_LT(kMaxNotifyPayload, 8000);
}

TEST(BusFrameTest, MalformedPayloadsAndEnvelopesAreRefused) {
  // A row key must be a whole positive number with nothing after it; the last one is too large for
  // 64 bits.
  for (const QByteArray& payload : {QByteArray(""), QByteArray("x{}"), QByteArray("r"), QByteArray("r-3"),
                                    QByteArray("r0"), QByteArray("r12abc"), QByteArray("r99999999999999999999999")}) {
    const Payload read = readPayload(payload);
    EXPECT_FALSE(read.envelope || read.rowKey) << payload.constData();
  }
  // In turn: no JSON, no object, no message, a message without a kind, a sender in capitals and a
  // sender that is too short.
  for (const QByteArray& envelope :
       {QByteArray("not json"), QByteArray("[]"), QByteArray(R"({"from":"0123456789abcdef"})"),
        QByteArray(R"({"from":"0123456789abcdef","m":{"ticket":"t"}})"),
        QByteArray(R"({"from":"ABCDEF0123456789","m":{"kind":"guess"}})"),
        QByteArray(R"({"from":"0123","m":{"kind":"guess"}})")}) {
    EXPECT_FALSE(decodeEnvelope(envelope)) << envelope.constData();
  }
}

TEST(BusFrameTest, NodeIdsAreSixteenHexDigitsAndNameTheirChannel) {
  EXPECT_TRUE(isNodeId(kNodeA));
  // The last one is also sixteen characters long, so the length alone does not refuse it. The ID
  // becomes part of a channel name, which is why only lower-case hex digits pass.
  for (const QString& bad : {QString(), QStringLiteral("0123456789abcde"), QStringLiteral("0123456789abcdef0"),
                             QStringLiteral("0123456789abcdeg"), QStringLiteral("0123456789ABCDEF"),
                             QStringLiteral("x; DROP TABLE ab")}) {
    EXPECT_FALSE(isNodeId(bad)) << bad.toStdString();
  }
  EXPECT_EQ(channelOf(kNodeA), "korventa_node_0123456789abcdef");
  EXPECT_LT(channelOf(kNodeA).size(), 64);  // PostgreSQL's identifiers are at most 63 bytes
}

TEST(NodeLivenessTest, ANodeIsDeadWhenItsHeartbeatIsTooOldOrGone) {
  const LivenessTimes times{1000, 5000};
  const QString nodeC = QStringLiteral("00000000000000cc");
  const QHash<QString, qint64> heartbeats{{kNodeA, 10'000}, {kNodeB, 6'000}};
  struct Case {
    qint64 now;
    QSet<QString> dead;
  };
  // A heartbeat may be exactly 5000 old. Node B's, at 6000, still counts at 11000 and is too old
  // at 11001; node A's, at 10000, lasts until 15000. Node C has none and is dead from the start.
  for (const Case& c : {Case{10'000, {nodeC}}, Case{11'000, {nodeC}}, Case{11'001, {kNodeB, nodeC}},
                        Case{15'000, {kNodeB, nodeC}}, Case{15'001, {kNodeA, kNodeB, nodeC}}}) {
    EXPECT_EQ(deadAmong({kNodeA, kNodeB, nodeC}, heartbeats, c.now, QString(), times), c.dead) << c.now;
  }
  // A node never declares itself dead, and nodes it has nothing to do with do not concern it.
  EXPECT_TRUE(deadAmong({kNodeA}, {}, 99'999, kNodeA, times).isEmpty());
  EXPECT_TRUE(deadAmong({}, heartbeats, 99'999, QString(), times).isEmpty());
}

}  // namespace
}  // namespace korventa::server::cluster
