/*
 * Checks which byte strings decodeFileMessage accepts and what it makes of them. A table pairs
 * JSON texts and binary chunks with the expected kind, or with no kind where the input must be
 * rejected. Single messages are then decoded and compared field by field, and an end message built
 * by this side's own encoder is read back.
 */
#include "transfer/FileMessage.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace korventa::transfer {
namespace {

QByteArray json(const char* text) { return QByteArray(text); }
const QByteArray kHash(32, '\xab');
// Replacing the 32 non-overlapping pairs "aa" leaves "abab...", 64 digits that spell the 32 bytes
// of kHash.
const QString kHex = QString(64, u'a').replace(QStringLiteral("aa"), QStringLiteral("ab"));

TEST(FileMessage, Decoding) {
  using Kind = FileMessage::Kind;
  struct Case {
    const char* what;
    QByteArray bytes;
    // Empty means that decoding must reject the bytes.
    std::optional<Kind> kind;
  };
  const QByteArray hexEnd = QStringLiteral(R"({"kind":"fileEnd","id":3,"sha256":"%1"})").arg(kHex).toUtf8();
  // Several rejected values lie just outside a limit: 4294967296 is 2^32, one more than a quint32
  // id can hold, and 1e16 is above 2^53 (about 9.007e15), up to which a JSON double holds each
  // integer exactly. The padded offer has valid fields and fails only for its length of over 9000
  // bytes.
  const Case cases[] = {
      {"offer", json(R"({"kind":"fileOffer","id":7,"name":"a.txt","size":10})"), Kind::offer},
      {"offer of an empty file", json(R"({"kind":"fileOffer","id":7,"name":"a","size":0})"), Kind::offer},
      {"offer, id 0", json(R"({"kind":"fileOffer","id":0,"name":"a","size":1})"), std::nullopt},
      {"offer, id too large", json(R"({"kind":"fileOffer","id":4294967296,"name":"a","size":1})"), std::nullopt},
      {"offer, id a string", json(R"({"kind":"fileOffer","id":"7","name":"a","size":1})"), std::nullopt},
      {"offer, fractional size", json(R"({"kind":"fileOffer","id":7,"name":"a","size":1.5})"), std::nullopt},
      {"offer, negative size", json(R"({"kind":"fileOffer","id":7,"name":"a","size":-1})"), std::nullopt},
      {"offer, size beyond 2^53", json(R"({"kind":"fileOffer","id":7,"name":"a","size":1e16})"), std::nullopt},
      {"offer, no name", json(R"({"kind":"fileOffer","id":7,"size":1})"), std::nullopt},
      {"offer, empty name", json(R"({"kind":"fileOffer","id":7,"name":"","size":1})"), std::nullopt},
      {"offer, name a list", json(R"({"kind":"fileOffer","id":7,"name":["a"],"size":1})"), std::nullopt},
      {"offer, oversized", QStringLiteral(R"({"kind":"fileOffer","id":7,"name":"a","size":1,"pad":"%1"})").arg(QString(9000, u'x')).toUtf8(), std::nullopt},
      {"end", hexEnd, Kind::end},
      {"end, short hash", json(R"({"kind":"fileEnd","id":3,"sha256":"abcd"})"), std::nullopt},
      {"end, not hex", QStringLiteral(R"({"kind":"fileEnd","id":3,"sha256":"%1"})").arg(QString(64, u'g')).toUtf8(), std::nullopt},
      {"cancel", json(R"({"kind":"fileCancel","id":3})"), Kind::cancel},
      {"chunk", encodeChunk(3, 65520, QByteArray(100, 'x')), Kind::chunk},
      {"chunk of the largest size", encodeChunk(3, 0, QByteArray(maxChunkData, 'x')), Kind::chunk},
      {"chunk, one byte too large", encodeChunk(3, 0, QByteArray(maxChunkData + 1, 'x')), std::nullopt},
      {"chunk, header cut short", encodeChunk(3, 0, {}).left(10), std::nullopt},
      {"chunk, id 0", encodeChunk(0, 0, QByteArray(1, 'x')), std::nullopt},
      {"chunk, offset beyond 2^53", encodeChunk(3, qint64(1) << 60, QByteArray(1, 'x')), std::nullopt},
      {"unknown kind", json(R"({"kind":"fileSomething","id":3})"), std::nullopt},
      {"input on the files channel", json(R"({"kind":"click","x":0.5,"y":0.5})"), std::nullopt},
      {"not JSON", json("hello"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<FileMessage> message = decodeFileMessage(c.bytes);
    // ASSERT leaves the test at the first wrong verdict, so the kinds are compared only when both
    // sides have one.
    ASSERT_EQ(message.has_value(), c.kind.has_value()) << c.what;
    if (message) EXPECT_EQ(message->kind, *c.kind) << c.what;
  }
  // The offset is larger than 2^32, so this would fail if the chunk header kept only 32 bits of
  // it.
  const auto chunk = decodeFileMessage(encodeChunk(9, 123456789012, QByteArray("abc")));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, (FileChunk{9, 123456789012, QByteArray("abc")}));
  // The name comes out exactly as it was sent, path parts included, so whoever saves the file has
  // to cut it first. The unknown field "extra" is ignored and does not make the offer invalid.
  const auto offered = decodeFileMessage(json(R"({"kind":"fileOffer","id":7,"name":"../x","size":10,"extra":1})"));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->offer, (FileOffer{7, QStringLiteral("../x"), 10}));
  const auto ended = decodeFileMessage(hexEnd);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end.sha256, QByteArray::fromHex(kHex.toLatin1()));
  EXPECT_EQ(decodeFileMessage(QJsonDocument(end(3, kHash)).toJson())->end.sha256, kHash) << "what this side writes it reads";
}

}  // namespace
}  // namespace korventa::transfer
