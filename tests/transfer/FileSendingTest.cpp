/*
 * Plays the supporter's side against a FileSending: the fixture collects the JSON and binary
 * messages it sends, and the tests feed hand-made replies to handle(). Files go one at a time,
 * from offer through acceptance and chunks to the end message, and the reply about one file lets
 * the next be offered. Sending happens inside these calls, so the tests check the results directly
 * without running the event loop.
 */
#include "transfer/FileSending.h"

#include "tests/support/EventLoop.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using namespace std::chrono_literals;
using State = FileSending::State;
using Kind = transfer::FileMessage::Kind;

// Builds the decoded form of a reply directly, so these tests do not depend on the decoder for
// what the supporter says.
transfer::FileMessage reply(Kind kind, quint32 id, qint64 received = 0, const QString& text = {}) {
  transfer::FileMessage message;
  message.kind = kind;
  message.id = id;
  message.received = received;
  message.text = text;
  return message;
}

class FileSendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two callbacks that return numbers report zero throughout, so in these tests it is the
    // progress replies that let more data out. The permission is read anew at each call, which
    // lets a test switch it off midway.
    sending.begin(FileSending::Channel{[this](const QJsonObject& m) { json << m; },
                                       [this](const QByteArray& b) { binary << b; }, [] { return quint64(0); },
                                       [] { return qint64(0); }},
                  [this] { return allowed; });
  }
  QString write(const QString& name, const QByteArray& content) {
    QFile file(dir.filePath(name));
    // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
    // functions.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return file.fileName();
  }
  // Joins the chunk data in the order it was sent, so comparing it with the file reveals missing,
  // repeated or swapped pieces.
  QByteArray sentBytes() const {
    QByteArray all;
    for (const QByteArray& chunk : binary) all += transfer::decodeFileMessage(chunk)->chunk.data;
    return all;
  }

  QTemporaryDir dir;
  FileSending sending;
  QList<QJsonObject> json;
  QList<QByteArray> binary;
  bool allowed = true;
};

// Picked files wait for the channel, are offered one after the other, go only once accepted, keep at most
// the unconfirmed window in flight and end with the whole file's hash.
TEST_F(FileSendingTest, OffersInTurnAndSendsWithinTheWindow) {
  // 16 * 700 * 1024 = 11468800 bytes against a window of 8388608, so at least one confirmation is
  // needed to finish.
  const QByteArray big = QByteArray("0123456789abcdef").repeated(700 * 1024);  // 11.2 MB: beyond the 8 MiB window
  sending.sendFiles({QUrl::fromLocalFile(write("gross.bin", big)), QUrl::fromLocalFile(write("klein.txt", "x")),
                     QUrl(QStringLiteral("https://example.org/not-local"))});
  EXPECT_TRUE(json.isEmpty()) << "nothing before the files channel is open";
  EXPECT_EQ(sending.waiting(), 2) << "only local files";
  int openChanges = 0;
  QObject::connect(&sending, &FileSending::channelOpenChanged, [&] { ++openChanges; });
  EXPECT_FALSE(sending.channelOpen()) << "the window offers no sending before the console opens the channel";
  sending.channelOpened();
  EXPECT_TRUE(sending.channelOpen());
  EXPECT_EQ(openChanges, 1);
  // Only the first file is offered; the second waits until the first is settled.
  ASSERT_EQ(json.size(), 1);
  const quint32 id = json[0].value("id").toInteger();
  EXPECT_GE(id, transfer::firstPersonTransferId);
  EXPECT_EQ(json[0], transfer::offer({id, QStringLiteral("gross.bin"), big.size()}));
  EXPECT_TRUE(binary.isEmpty()) << "no bytes before the supporter accepts";

  sending.handle(reply(Kind::accepted, id));
  EXPECT_EQ(sending.state(), State::sending);
  const qint64 firstBurst = sentBytes().size();
  EXPECT_GE(firstBurst, transfer::maxUnacknowledgedBytes);
  // The last chunk may reach past the window, but by less than one chunk: sending goes on only
  // while the unconfirmed bytes are below the limit.
  EXPECT_LT(firstBurst, transfer::maxUnacknowledgedBytes + transfer::maxChunkData) << "stops at the window";
  // Confirming the whole first burst empties the window, the rest fits into it, and the end
  // message follows in the same call.
  sending.handle(reply(Kind::progress, id, firstBurst));
  ASSERT_EQ(sentBytes(), big);
  EXPECT_EQ(json.last(), transfer::end(id, QCryptographicHash::hash(big, QCryptographicHash::Sha256)));
  sending.handle(reply(Kind::saved, id, 0, QStringLiteral("gross.bin")));
  EXPECT_EQ(sending.state(), State::offered) << "the next file is offered at once";
  EXPECT_EQ(json.last().value("name").toString(), QStringLiteral("klein.txt"));
  const quint32 next = json.last().value("id").toInteger();
  EXPECT_EQ(next, id + 1);
  // No further file is waiting, so the refusal stays visible as the final state.
  sending.handle(reply(Kind::refused, next, 0, QStringLiteral("busy")));
  EXPECT_EQ(sending.state(), State::ended);
  EXPECT_EQ(sending.failure(), FileSending::Failure::refusedBySupporter);
  sending.end();
  EXPECT_FALSE(sending.channelOpen()) << "the next session starts without the channel";
  EXPECT_EQ(openChanges, 2);
}

TEST_F(FileSendingTest, CancelRequestAndSwitchOff) {
  sending.channelOpened();
  // A request belongs to no transfer yet and so carries id 0.
  sending.handle(reply(Kind::request, 0, 0, QStringLiteral("Bitte das Protokoll")));
  EXPECT_TRUE(sending.requested());
  EXPECT_EQ(sending.requestReason(), QStringLiteral("Bitte das Protokoll"));
  EXPECT_TRUE(json.isEmpty()) << "a request sends nothing";
  sending.sendFiles({QUrl::fromLocalFile(write("a.txt", QByteArray(1000, 'a')))});
  EXPECT_FALSE(sending.requested()) << "picking answers the request";
  const quint32 id = json.last().value("id").toInteger();
  // The offer has not been accepted at this point; the supporter is still told, so that the open
  // offer can be withdrawn.
  sending.cancel();
  EXPECT_EQ(json.last(), transfer::cancel(id));
  EXPECT_EQ(sending.failure(), FileSending::Failure::cancelledByPerson);

  sending.sendFiles({QUrl::fromLocalFile(write("b.txt", QByteArray(1000, 'b')))});
  const quint32 second = json.last().value("id").toInteger();
  sending.handle(reply(Kind::accepted, second));
  // The 1000 bytes fit the window and went out on acceptance, yet a cancel still counts until the
  // supporter reports the file saved.
  sending.handle(reply(Kind::cancel, second));
  EXPECT_EQ(sending.failure(), FileSending::Failure::cancelledBySupporter);

  allowed = false;
  sending.handle(reply(Kind::request, 0));
  EXPECT_FALSE(sending.requested()) << "no request while files are not allowed";
  const qsizetype before = json.size();
  sending.sendFiles({QUrl::fromLocalFile(write("c.txt", "c"))});
  EXPECT_EQ(json.size(), before) << "nothing offered while files are not allowed";
  EXPECT_EQ(sending.failure(), FileSending::Failure::notAllowed);

  allowed = true;
  // The file was not created, and the failure is known as soon as sendFiles() returns.
  sending.sendFiles({QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.txt")))});
  EXPECT_EQ(sending.failure(), FileSending::Failure::unreadable);
}

}  // namespace
}  // namespace korventa
