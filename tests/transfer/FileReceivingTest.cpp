/*
 * Drives a FileReceiving through whole transfers by handing it the bytes a supporter's side would
 * send, and compares its replies, its state and the download folder with what is expected. The
 * fixture's callbacks collect the replies in sent and read allowed at the moment of each call, so
 * a test can change the permission halfway. A transfer runs offer, accept, chunks in order, end;
 * the tests break that path at each stage. Timeouts and delayed confirmations need the event loop,
 * which the waiting helpers run.
 */
#include "transfer/FileReceiving.h"

#include "tests/support/EventLoop.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using namespace std::chrono_literals;
using State = FileReceiving::State;
using Failure = FileReceiving::Failure;

QByteArray offerBytes(quint32 id, const QString& name, qint64 size) {
  return QJsonDocument(transfer::offer({id, name, size})).toJson(QJsonDocument::Compact);
}
// The hash is taken from the content given here, so passing other bytes than were sent produces a
// mismatch on purpose.
QByteArray endBytes(quint32 id, const QByteArray& content) {
  return QJsonDocument(transfer::end(id, QCryptographicHash::hash(content, QCryptographicHash::Sha256)))
      .toJson(QJsonDocument::Compact);
}

class FileReceivingTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // Replaces the receiver with a fresh one, by default with a 1 MiB file limit and 1 TiB of
  // reported free space. It leaves sent and the folder as they are, so a test that calls it again
  // may still see earlier replies.
  void make(qint64 maxBytes = 1024 * 1024, qint64 free = qint64(1) << 40) {
    FileReceiving::Settings settings;
    settings.downloadFolder = [this] { return dir.path(); };
    settings.maxFileBytes = maxBytes;
    // Short enough for a test to sit through an unanswered offer.
    settings.answerTime = 200ms;
    settings.freeBytes = [free](const QString&) { return free; };
    receiving = std::make_unique<FileReceiving>(settings);
    receiving->begin([this](const QJsonObject& m) { sent << m; }, [this] { return allowed; }, QStringLiteral("Erika"));
  }
  // Hidden files are listed too, because the partial file is hidden and would otherwise escape the
  // checks that nothing is left behind.
  QStringList entries() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
  QString lastKind() const { return sent.isEmpty() ? QString() : sent.last().value("kind").toString(); }
  // Cuts the content into consecutive pieces whose offsets continue without a gap: 5000 bytes go
  // as five chunks at 0, 1000, 2000, 3000 and 4000. Empty content sends no chunk.
  void sendAll(quint32 id, const QByteArray& content, qsizetype piece = 1000) {
    for (qsizetype at = 0; at < content.size(); at += piece) receiving->handle(transfer::encodeChunk(id, at, content.mid(at, piece)));
  }

  QTemporaryDir dir;
  QList<QJsonObject> sent;
  bool allowed = true;
  // Declared last so that it is destroyed first, while the folder, the list and the flag its
  // callbacks use still exist.
  std::unique_ptr<FileReceiving> receiving;
};

TEST_F(FileReceivingTest, AcceptedFileIsStreamedCheckedAndNamedWithoutOverwriting) {
  QFile existing(QDir(dir.path()).filePath(QStringLiteral("bericht.txt")));
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.write("alt");
  existing.close();

  // 19 bytes of UTF-8 repeated 2000 times, 38000 bytes in all, so the default piece size splits
  // some characters between two chunks.
  const QByteArray content = QByteArray("Grüße € 你好\n").repeated(2000);
  receiving->handle(offerBytes(5, QStringLiteral("../../bericht.txt"), content.size()));
  EXPECT_EQ(receiving->state(), State::asking);
  EXPECT_EQ(receiving->fileName(), QStringLiteral("bericht (1).txt")) << "the name it will be saved under";
  EXPECT_EQ(receiving->supporter(), QStringLiteral("Erika"));
  EXPECT_TRUE(sent.isEmpty()) << "nothing is said before the person answers";
  // If these five bytes counted, the real first chunk at offset 0 would be out of order and the
  // transfer would fail.
  receiving->handle(transfer::encodeChunk(5, 0, "early"));  // before "Annehmen": dropped

  receiving->accept();
  EXPECT_EQ(sent.last(), transfer::accepted(5));
  sendAll(5, content);
  EXPECT_EQ(receiving->received(), content.size());
  // The event loop has not run since the chunks came, so the confirmation of the last byte must be
  // sent from handle() itself and not by a timer.
  EXPECT_EQ(sent.last(), transfer::progress(5, content.size()));
  EXPECT_EQ(entries().size(), 2) << "the hidden temporary file and the old one";
  receiving->handle(endBytes(5, content));
  EXPECT_EQ(receiving->state(), State::saved);
  EXPECT_EQ(sent.last(), transfer::saved(5, QStringLiteral("bericht (1).txt")));
  EXPECT_EQ(entries(), (QStringList{"bericht (1).txt", "bericht.txt"}));
  QFile saved(QDir(dir.path()).filePath(QStringLiteral("bericht (1).txt")));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), content);
  QFile old(existing.fileName());
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(old.readAll(), QByteArray("alt"));
}

// Whatever goes wrong after "Annehmen", the partial file is gone and the supporter is told why.
TEST_F(FileReceivingTest, EveryFailureDeletesThePartialFileAndSaysWhy) {
  const QByteArray content(5000, 'z');
  struct Case {
    const char* what;
    // Runs after the offer was accepted and does the one thing that should end the transfer.
    std::function<void(FileReceiving&)> spoil;
    QJsonObject told;  // the last message to the supporter
    Failure failure;
  };
  // Each case fails for one reason only. The chunk at 200 follows 100 bytes and leaves a gap,
  // while the one at 5000 is in order but past the announced size. The early end carries the right
  // hash for the whole content, so "size" shows that the missing bytes are noticed first. After
  // the supporter's own cancel nothing is answered, which is why the last message is still the
  // acceptance.
  const Case cases[] = {
      {"a hash that does not match",
       [&](FileReceiving& r) {
         sendAll(1, content);
         r.handle(endBytes(1, QByteArray(5000, 'y')));
       },
       transfer::failed(1, "hash"), Failure::hashMismatch},
      {"a chunk out of order",
       [&](FileReceiving& r) {
         r.handle(transfer::encodeChunk(1, 0, content.left(100)));
         r.handle(transfer::encodeChunk(1, 200, content.left(100)));
       },
       transfer::failed(1, "order"), Failure::badData},
      {"a chunk beyond the announced size",
       [&](FileReceiving& r) {
         sendAll(1, content);
         r.handle(transfer::encodeChunk(1, 5000, "x"));
       },
       transfer::failed(1, "size"), Failure::badData},
      {"the end before every byte",
       [&](FileReceiving& r) {
         r.handle(transfer::encodeChunk(1, 0, content.left(100)));
         r.handle(endBytes(1, content));
       },
       transfer::failed(1, "size"), Failure::badData},
      {"cancelled by the person",
       [&](FileReceiving& r) {
         r.handle(transfer::encodeChunk(1, 0, content.left(100)));
         r.cancel();
       },
       transfer::cancel(1), Failure::cancelledByPerson},
      {"cancelled by the supporter",
       [&](FileReceiving& r) {
         r.handle(transfer::encodeChunk(1, 0, content.left(100)));
         r.handle(R"({"kind":"fileCancel","id":1})");
       },
       transfer::accepted(1), Failure::cancelledBySupporter},
      {"files taken away",
       [&](FileReceiving& r) {
         r.handle(transfer::encodeChunk(1, 0, content.left(100)));
         r.filesNoLongerAllowed();
       },
       transfer::cancel(1), Failure::notAllowed},
  };
  for (const Case& c : cases) {
    make();
    // The list outlives the receiver that make() replaces, so it would still hold the previous
    // case's replies.
    sent.clear();
    receiving->handle(offerBytes(1, QStringLiteral("datei.bin"), content.size()));
    receiving->accept();
    c.spoil(*receiving);
    EXPECT_EQ(receiving->state(), State::ended) << c.what;
    EXPECT_EQ(receiving->failure(), c.failure) << c.what;
    EXPECT_EQ(sent.last(), c.told) << c.what;
    EXPECT_TRUE(entries().isEmpty()) << c.what << ": " << entries().join(',').toStdString();
    // Chunks after the end change nothing.
    receiving->handle(transfer::encodeChunk(1, 100, content.left(100)));
    EXPECT_TRUE(entries().isEmpty()) << c.what;
  }
  // The session's end takes a running transfer's partial file along.
  make();
  receiving->handle(offerBytes(2, QStringLiteral("x"), content.size()));
  receiving->accept();
  receiving->handle(transfer::encodeChunk(2, 0, content.left(100)));
  // Ending the session leads back to idle, unlike a failed transfer, which stays in the ended
  // state with its failure readable.
  receiving->end();
  EXPECT_TRUE(entries().isEmpty());
  EXPECT_EQ(receiving->state(), State::idle);
}

TEST_F(FileReceivingTest, OffersRefusedWithoutAskingAndUnanswered) {
  allowed = false;
  receiving->handle(offerBytes(1, QStringLiteral("a"), 10));
  EXPECT_EQ(sent.last(), transfer::refused(1, "notAllowed"));
  allowed = true;
  // One byte over the limit; the refusal carries the limit so that the supporter's side can name
  // it.
  receiving->handle(offerBytes(2, QStringLiteral("a"), 1024 * 1024 + 1));
  EXPECT_EQ(sent.last(), transfer::refused(2, "tooLarge", 1024 * 1024));
  EXPECT_EQ(receiving->state(), State::idle) << "the person is not asked";

  // The file is exactly as large as allowed and would fit ten times into the 10 MiB reported free,
  // so only the reserve can cause this refusal.
  make(1024 * 1024, 10 * 1024 * 1024);
  receiving->handle(offerBytes(3, QStringLiteral("a"), 1024 * 1024));  // with the room kept free: too little
  EXPECT_EQ(sent.last(), transfer::refused(3, "noSpace"));

  make();
  receiving->handle(offerBytes(4, QStringLiteral("a"), 10));
  // The second offer is turned away under its own id and leaves the first one waiting; refuse()
  // below therefore answers id 4, not 5.
  receiving->handle(offerBytes(5, QStringLiteral("b"), 10));
  EXPECT_EQ(sent.last(), transfer::refused(5, "busy"));
  EXPECT_EQ(receiving->state(), State::asking);
  receiving->refuse();
  EXPECT_EQ(sent.last(), transfer::refused(4, "person"));
  EXPECT_EQ(receiving->failure(), Failure::refusedByPerson);

  // A new offer is taken although the last one was refused, without a new receiver. Nobody answers
  // it, so the 200 ms answer time runs out.
  receiving->handle(offerBytes(6, QStringLiteral("c"), 10));
  ASSERT_TRUE(test::waitUntil([&] { return receiving->state() == State::ended; }, 5s));
  EXPECT_EQ(sent.last(), transfer::refused(6, "noAnswer"));
  EXPECT_EQ(receiving->failure(), Failure::noAnswer);
  receiving->accept();  // too late
  EXPECT_EQ(sent.last(), transfer::refused(6, "noAnswer"));
  EXPECT_TRUE(entries().isEmpty());
}

// Less than a step of bytes is confirmed soon after it came (a sender on a slow link keeps little in
// flight and would wait for a whole step), once, and says in its acceptance that it does so.
TEST_F(FileReceivingTest, ConfirmsWhatCameWithinTheProgressInterval) {
  // Ten times the first chunk, so no chunk in this test completes the file, which would be
  // confirmed at once.
  receiving->handle(offerBytes(3, QStringLiteral("langsam.bin"), 10 * 65520));
  receiving->accept();
  EXPECT_EQ(sent.last().value("progressMs").toInt(), transfer::progressIntervalMs);
  receiving->handle(transfer::encodeChunk(3, 0, QByteArray(65520, 'a')));
  EXPECT_EQ(lastKind(), QStringLiteral("fileAccepted")) << "not at once for less than a step";
  ASSERT_TRUE(test::waitUntil([&] { return lastKind() == QStringLiteral("fileProgress"); }, 2000ms));
  EXPECT_EQ(sent.last(), transfer::progress(3, 65520));
  const qsizetype count = sent.size();
  // Both chunks arrive before the event loop runs again, so they share one confirmation of the
  // running total: 65520 + 100 + 100 = 65720.
  receiving->handle(transfer::encodeChunk(3, 65520, QByteArray(100, 'b')));
  receiving->handle(transfer::encodeChunk(3, 65620, QByteArray(100, 'c')));
  ASSERT_TRUE(test::waitUntil([&] { return sent.size() > count; }, 2000ms));
  EXPECT_EQ(sent.last(), transfer::progress(3, 65720)) << "one confirmation for the bytes of the interval";
  test::pumpFor(std::chrono::milliseconds(3 * transfer::progressIntervalMs));
  EXPECT_EQ(sent.size(), count + 1) << "nothing more while nothing comes";
}

// With size 0 the transfer is complete as soon as it is accepted: the end message follows without
// any chunk and carries the hash of no bytes.
TEST_F(FileReceivingTest, AnEmptyFileIsSavedToo) {
  receiving->handle(offerBytes(1, QStringLiteral("leer.txt"), 0));
  receiving->accept();
  receiving->handle(endBytes(1, {}));
  EXPECT_EQ(receiving->state(), State::saved);
  EXPECT_EQ(entries(), QStringList{"leer.txt"});
}

}  // namespace
}  // namespace korventa
