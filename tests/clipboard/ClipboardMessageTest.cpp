// The clipboard's messages: reading them (good, wrong types, too long, other kinds), cutting a text into
// pieces and putting the pieces back together within the bounds.
#include "clipboard/ClipboardMessage.h"
#include "clipboard/ClipboardReassembly.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace korventa {
namespace {

// Text that does not parse gives an empty object, so a typo in a literal would let a rejection
// case pass for the wrong reason.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The expected piece lists text, transfer, part and parts in that order; nullopt means that the
// message must be rejected.
struct ReadCase {
  const char* name;
  QJsonObject message;
  std::optional<ClipboardPiece> expected;
};

TEST(ClipboardMessage, ReadsPiecesAndRejectsEverythingElse) {
  // The bound on a piece counts UTF-16 units. This text sits exactly on it, and the same text with
  // one more "a" must be rejected.
  const QString longest(clipboard::maxPieceUnits, QLatin1Char('a'));
  // A message without transfer keys reads as part 0 of 1 in transfer 0, but one with only some of
  // the keys is rejected. Parts count from 0, so part 2 of 2 is already past the end. A huge count
  // such as 1e9 is not rejected: it is cut to maxParts + 1, which lets the reassembly answer with
  // a refusal.
  const std::vector<ReadCase> cases = {
      {"single", json(R"({"kind":"clipboard","text":"ls -la | grep x"})"), ClipboardPiece{"ls -la | grep x", 0, 0, 1}},
      {"empty text", json(R"({"kind":"clipboard","text":""})"), ClipboardPiece{"", 0, 0, 1}},
      {"unicode", json(R"({"kind":"clipboard","text":"Grüße € 😀\n"})"), ClipboardPiece{"Grüße € 😀\n", 0, 0, 1}},
      {"extra keys ignored", json(R"({"kind":"clipboard","text":"a","x":1})"), ClipboardPiece{"a", 0, 0, 1}},
      {"piece", json(R"({"kind":"clipboard","text":"b","transfer":7,"part":1,"parts":3})"), ClipboardPiece{"b", 7, 1, 3}},
      {"longest piece", QJsonObject{{"kind", "clipboard"}, {"text", longest}}, ClipboardPiece{longest, 0, 0, 1}},
      {"piece too long", QJsonObject{{"kind", "clipboard"}, {"text", longest + "a"}}, std::nullopt},
      {"too many parts kept refusable", json(R"({"kind":"clipboard","text":"","transfer":1,"part":0,"parts":1e9})"),
       ClipboardPiece{"", 1, 0, clipboard::maxParts + 1}},
      {"other kind", json(R"({"kind":"clipboardRefused","text":"a"})"), std::nullopt},
      {"input kind", json(R"({"kind":"text","text":"a"})"), std::nullopt},
      {"no kind", json(R"({"text":"a"})"), std::nullopt},
      {"kind not a string", json(R"({"kind":1,"text":"a"})"), std::nullopt},
      {"no text", json(R"({"kind":"clipboard"})"), std::nullopt},
      {"text null", json(R"({"kind":"clipboard","text":null})"), std::nullopt},
      {"text a number", json(R"({"kind":"clipboard","text":5})"), std::nullopt},
      {"text an array", json(R"({"kind":"clipboard","text":["a"]})"), std::nullopt},
      {"transfer without parts", json(R"({"kind":"clipboard","text":"a","transfer":1,"part":0})"), std::nullopt},
      {"part without transfer", json(R"({"kind":"clipboard","text":"a","part":0,"parts":2})"), std::nullopt},
      {"part a string", json(R"({"kind":"clipboard","text":"a","transfer":1,"part":"0","parts":2})"), std::nullopt},
      {"part fractional", json(R"({"kind":"clipboard","text":"a","transfer":1,"part":0.5,"parts":2})"), std::nullopt},
      {"part negative", json(R"({"kind":"clipboard","text":"a","transfer":1,"part":-1,"parts":2})"), std::nullopt},
      {"part past the end", json(R"({"kind":"clipboard","text":"a","transfer":1,"part":2,"parts":2})"), std::nullopt},
      {"no parts", json(R"({"kind":"clipboard","text":"a","transfer":1,"part":0,"parts":0})"), std::nullopt},
      {"transfer negative", json(R"({"kind":"clipboard","text":"a","transfer":-3,"part":0,"parts":2})"), std::nullopt},
      {"transfer beyond 2^53", json(R"({"kind":"clipboard","text":"a","transfer":1e300,"part":0,"parts":2})"), std::nullopt},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(readClipboardPiece(c.message), c.expected) << c.name;
  }
}

// Every message of a text, read back and reassembled, gives the text again.
QString roundTrip(const QString& text, qint64 transfer, std::size_t* messageCount = nullptr) {
  const auto messages = clipboardMessages(text, transfer);
  if (messageCount) *messageCount = messages.size();
  ClipboardReassembly reassembly;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Going through real JSON bytes brings escaping and UTF-8 encoding into the test, which
    // passing the objects along directly would miss.
    const QByteArray wire = QJsonDocument(messages[i]).toJson(QJsonDocument::Compact);
    // The tightest case is 8192 control characters: six bytes each make 49,152, which leaves room
    // for the keys.
    EXPECT_LE(wire.size(), 64 * 1024) << "message " << i << " of " << messages.size();
    const auto piece = readClipboardPiece(QJsonDocument::fromJson(wire).object());
    EXPECT_TRUE(piece.has_value()) << "message " << i;
    // The ASSERT macros work only in functions returning void, so this one leaves by hand before
    // the piece is dereferenced.
    if (!piece) return {};
    const auto result = reassembly.add(*piece);
    // Only the last message may complete the text; completion any earlier would mean that pieces
    // were lost or miscounted.
    const auto expected = i + 1 == messages.size() ? ClipboardReassembly::Outcome::complete
                                                   : ClipboardReassembly::Outcome::incomplete;
    EXPECT_EQ(result.outcome, expected) << "message " << i;
    if (result.outcome == ClipboardReassembly::Outcome::complete) return result.text;
  }
  // Reached when no message completed the text. For an empty input this result equals the input,
  // so there the outcome and count checks have to show the failure.
  return {};
}

TEST(ClipboardMessage, TextsUpToTheLimitTravelInPiecesAndComeBackWhole) {
  struct Case {
    const char* name;
    QString text;
    std::size_t messages;
  };
  // One character, but two UTF-16 units and four UTF-8 bytes, so it tells the unit bound and the
  // byte bound apart.
  const QString emoji = QString::fromUtf8("😀");
  // A surrogate pair straddling the first piece boundary: the piece ends before it.
  const QString straddling = QString(clipboard::maxPieceUnits - 1, QLatin1Char('x')) + emoji + "y";
  // The worst case for the wire: control characters, each escaped to six bytes of JSON.
  const QString controls(clipboard::maxPieceUnits * 2, QChar(0x01));
  // The counts follow from 8192 units a piece. The straddling text has 8191 + 2 + 1 = 8194 units
  // and splits into 8191 and 3. A MiB of emoji is 262,144 pairs or 524,288 units, hence 64 pieces,
  // half as many as for ASCII. The umlaut line has 18 units, and 36,000 units need 5 pieces.
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"short", "sudo apt install xclip", 1},
      {"one full piece", QString(clipboard::maxPieceUnits, QLatin1Char('a')), 1},
      {"one unit more", QString(clipboard::maxPieceUnits + 1, QLatin1Char('a')), 2},
      {"pair at the boundary", straddling, 2},
      {"control characters", controls, 2},
      {"1 MiB of ASCII", QString(clipboard::maxTextBytes, QLatin1Char('z')), 128},
      {"1 MiB of emoji", emoji.repeated(clipboard::maxTextBytes / 4), 64},
      {"umlauts", QString::fromUtf8("Grüße aus München\n").repeated(2000), 5},
  };
  for (const Case& c : cases) {
    std::size_t count = 0;
    EXPECT_EQ(roundTrip(c.text, 42, &count), c.text) << c.name;
    EXPECT_EQ(count, c.messages) << c.name;
  }
  const auto pieces = clipboardMessages(straddling, 1);
  // The count of 2 would be the same if the pair were torn apart; the length of the first piece
  // shows that the cut moved back by one unit.
  EXPECT_EQ(pieces[0]["text"].toString().size(), clipboard::maxPieceUnits - 1);
  // The transfer number 9 is given but must not appear in the message.
  const auto single = clipboardMessages("a", 9);
  EXPECT_FALSE(single[0].contains("transfer")) << "a text in one piece carries no transfer keys";
}

TEST(ClipboardMessage, RefusalNamesTheReasonAndTheLimit) {
  // Without a size the refusal has no "bytes" key; the second call passes one and gets it.
  EXPECT_EQ(clipboardRefusal(clipboard::tooLarge),
            json(R"({"kind":"clipboardRefused","reason":"tooLarge","limit":1048576})"));
  EXPECT_EQ(clipboardRefusal(clipboard::copiedTooLarge, 2000000),
            json(R"({"kind":"clipboardRefused","reason":"copiedTooLarge","limit":1048576,"bytes":2000000})"));
}

using Outcome = ClipboardReassembly::Outcome;

// The text is compared at each step, so the empty default also demands that an outcome other than
// complete hands out no text.
struct Step {
  ClipboardPiece piece;
  Outcome outcome;
  QString text = {};
};

TEST(ClipboardReassembly, KeepsOneTransferInOrderAndWithinTheLimit) {
  // 128 of these make 1,048,576 bytes, the limit to the byte.
  const QString full(clipboard::maxPieceUnits, QLatin1Char('a'));
  const QString threeByte(clipboard::maxPieceUnits, QChar(0x20AC));  // "€": 3 UTF-8 bytes each
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each piece has 24,576 bytes, so the first 42 come to 1,032,192 and still fit. The text sent
  // after the refusal must arrive, which shows that a refused transfer does not block the next
  // one.
  std::vector<Step> overLimit;
  // 43 pieces of 8192 "€" are 1,056,768 bytes: the 43rd passes the limit.
  for (int part = 0; part < 42; ++part) overLimit.push_back({{threeByte, 5, part, 50}, Outcome::incomplete});
  overLimit.push_back({{threeByte, 5, 42, 50}, Outcome::tooLarge});
  overLimit.push_back({{threeByte, 5, 43, 50}, Outcome::incomplete});  // the rest is ignored, refused once
  overLimit.push_back({{"after", 0, 0, 1}, Outcome::complete, "after"});
  // A broken transfer is reported as dropped once: in the gap case the following piece of the same
  // transfer only gives incomplete. A piece of a different transfer displaces the one in progress,
  // so a late piece of the old one counts as dropped. Too many parts are refused at the first
  // piece, from the announced count alone.
  const std::vector<Case> cases = {
      {"single", {{{"a", 0, 0, 1}, Outcome::complete, "a"}}},
      {"three in order", {{{"a", 1, 0, 3}, Outcome::incomplete}, {{"b", 1, 1, 3}, Outcome::incomplete},
                          {{"c", 1, 2, 3}, Outcome::complete, "abc"}}},
      {"a gap drops it", {{{"a", 1, 0, 3}, Outcome::incomplete}, {{"c", 1, 2, 3}, Outcome::dropped},
                          {{"d", 1, 2, 3}, Outcome::incomplete}}},
      {"a repeat drops it", {{{"a", 1, 0, 2}, Outcome::incomplete}, {{"a", 1, 0, 2}, Outcome::dropped}}},
      {"changed count drops it", {{{"a", 1, 0, 2}, Outcome::incomplete}, {{"b", 1, 1, 3}, Outcome::dropped}}},
      {"starting mid-way drops it", {{{"b", 2, 1, 2}, Outcome::dropped}, {{"c", 2, 0, 2}, Outcome::incomplete}}},
      {"a new transfer replaces the old", {{{"a", 1, 0, 2}, Outcome::incomplete}, {{"x", 2, 0, 2}, Outcome::incomplete},
                                           {{"y", 2, 1, 2}, Outcome::complete, "xy"}}},
      {"a single piece replaces a transfer", {{{"a", 1, 0, 2}, Outcome::incomplete}, {{"s", 0, 0, 1}, Outcome::complete, "s"},
                                              {{"b", 1, 1, 2}, Outcome::dropped}}},
      {"too many parts", {{{"a", 3, 0, clipboard::maxParts + 1}, Outcome::tooLarge},
                          {{"b", 3, 1, clipboard::maxParts + 1}, Outcome::incomplete}}},
      {"most parts allowed", {{{"a", 3, 0, clipboard::maxParts}, Outcome::incomplete}}},
      {"bytes over the limit", overLimit},
      {"exactly the limit", [&] {
         std::vector<Step> steps;
         // The first 127 pieces stay incomplete; the last one reaches the limit exactly and must
         // still be accepted.
         for (int part = 0; part < 127; ++part) steps.push_back({{full, 8, part, 128}, Outcome::incomplete});
         steps.push_back({{full, 8, 127, 128}, Outcome::complete, full.repeated(128)});
         return steps;
       }()},
  };
  for (const Case& c : cases) {
    // Fresh for each case but kept across its steps, since each outcome depends on the pieces
    // before it.
    ClipboardReassembly reassembly;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto result = reassembly.add(c.steps[i].piece);
      EXPECT_EQ(result.outcome, c.steps[i].outcome) << c.name << ", step " << i;
      EXPECT_EQ(result.text, c.steps[i].text) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace korventa
