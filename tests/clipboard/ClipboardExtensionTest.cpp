// The clipboard extension against a clipboard fake: what reaches the person's clipboard and the
// supporter, and when.
#include "clipboard/ClipboardExtension.h"
#include "platform/Clipboard.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace korventa {
namespace {

// Holds a text like a clipboard; setText reports the change at once, as Qt does for its own clipboard.
class FakeClipboard final : public Clipboard {
 public:
  std::optional<QString> text() override { return content; }
  void setText(const QString& text) override {
    content = text;
    // Only setText counts here, not copy(), so the number tells how often the extension itself
    // wrote to the clipboard.
    ++sets;
    if (onChanged) onChanged();
  }
  // Someone else copied.
  void copy(std::optional<QString> text) {
    // Stores a copy made by the person and reports it through the same callback as setText. The
    // extension has to tell the two apart by itself.
    content = std::move(text);
    if (onChanged) onChanged();
  }
  std::optional<QString> content;
  int sets = 0;
};

// Connects the extension to the fake clipboard and records in `sent` what would go to the
// supporter. No session runs until a test calls begin() or beginWithoutChannel().
class ClipboardExtensionTest : public ::testing::Test {
 protected:
  // A session whose data channel is open.
  void begin() {
    beginWithoutChannel();
    extension.channelOpened();
  }
  void beginWithoutChannel() {
    extension.begin([this](const QJsonObject& message) { sent.push_back(message); });
  }
  // Shared with the extension and declared before it, because the extension's initialiser uses it.
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  ClipboardExtension extension{clipboard};
  std::vector<QJsonObject> sent;
};

// The message looks the same in both directions, so the tests also use this for what they expect
// to be sent.
QJsonObject fromSupporter(const QString& text) { return {{"kind", "clipboard"}, {"text", text}}; }

TEST_F(ClipboardExtensionTest, TakesOnlyItsOwnKind) {
  begin();
  EXPECT_FALSE(extension.handle(QJsonObject{{"kind", "display"}, {"text", "a"}}));
  EXPECT_TRUE(extension.handle(fromSupporter("a")));
  EXPECT_TRUE(extension.handle(QJsonObject{{"kind", "clipboard"}, {"text", 5}})) << "a bad message of its kind is its own";
  EXPECT_EQ(clipboard->content, "a");
}

TEST_F(ClipboardExtensionTest, SupporterTextGoesOnTheClipboardAndIsNotSentBack) {
  begin();
  extension.handle(fromSupporter("echo hallo"));
  EXPECT_EQ(clipboard->content, "echo hallo");
  EXPECT_TRUE(sent.empty()) << "the change the supporter caused is not news to the supporter";
  // A different text must still go out: holding back the echo must not silence the person's next
  // copy.
  clipboard->copy("from the person");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], fromSupporter("from the person"));
}

TEST_F(ClipboardExtensionTest, PersonsCopiesGoToTheSupporterOnlyWhileTheSessionRuns) {
  clipboard->copy("before the session");
  extension.handle(fromSupporter("before begin"));
  EXPECT_EQ(clipboard->content, "before the session") << "nothing is set before begin()";
  begin();
  EXPECT_TRUE(sent.empty()) << "what was copied before the session is never sent";
  clipboard->copy("during");
  clipboard->copy("during");  // the same text reported again is not sent twice
  clipboard->copy(std::nullopt);  // an image or nothing: not text
  clipboard->copy("");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], fromSupporter("during"));
  extension.end();
  clipboard->copy("after");
  extension.handle(fromSupporter("after end"));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(clipboard->content, "after");
  // Both supporter texts came outside the session, one before begin() and one after end(), and
  // neither was written.
  EXPECT_EQ(clipboard->sets, 0);
}

// Each case copies while the session runs without a channel, then opens the channel and compares
// what goes out. All cases share one extension, so each pass ends its session before the next
// begins.
TEST_F(ClipboardExtensionTest, TheNewestCopyBeforeTheChannelOpensIsSentWhenItOpens) {
  struct Case {
    const char* what;
    std::vector<std::optional<QString>> copiedBeforeChannel;
    bool sessionEndsFirst;
    std::vector<QJsonObject> sentAtOpen;
  };
  const QString tooLarge(static_cast<qsizetype>(clipboard::maxTextBytes) + 1, QLatin1Char('x'));
  const std::vector<Case> cases{
      {"nothing copied", {}, false, {}},
      {"only the newest", {QStringLiteral("first"), QStringLiteral("newest")}, false, {fromSupporter("newest")}},
      {"not text after a text", {QStringLiteral("a text"), std::nullopt}, false, {fromSupporter("a text")}},
      {"over the limit", {tooLarge}, false, {clipboardRefusal(clipboard::copiedTooLarge, tooLarge.size())}},
      {"the session ended before", {QStringLiteral("kept")}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    beginWithoutChannel();
    for (const auto& text : c.copiedBeforeChannel) clipboard->copy(text);
    EXPECT_TRUE(sent.empty()) << "nothing goes out before a channel is open";
    if (c.sessionEndsFirst) {
      extension.end();
      // The new session must not inherit the text that was waiting in the one just ended.
      beginWithoutChannel();
    }
    extension.channelOpened();
    EXPECT_EQ(sent, c.sentAtOpen);
    extension.channelOpened();  // a second channel gets nothing again
    EXPECT_EQ(sent.size(), c.sentAtOpen.size());
    extension.end();
  }
}

TEST_F(ClipboardExtensionTest, ANewSessionStartsClean) {
  begin();
  extension.handle(fromSupporter("same"));
  // Part 0 of 2 leaves transfer 1 unfinished. The next session sends part 1 under the same
  // transfer number, so pieces kept from before would join to "ab" and replace "same".
  extension.handle(QJsonObject{{"kind", "clipboard"}, {"text", "a"}, {"transfer", 1}, {"part", 0}, {"parts", 2}});
  extension.end();
  begin();
  // The half transfer of the last session does not continue here.
  extension.handle(QJsonObject{{"kind", "clipboard"}, {"text", "b"}, {"transfer", 1}, {"part", 1}, {"parts", 2}});
  EXPECT_EQ(clipboard->content, "same");
  // Within one session this text would be held back as already known, so sending it proves that
  // end() or begin() cleared that memory.
  clipboard->copy("same");
  ASSERT_EQ(sent.size(), 1u) << "the text of the last session is news in this one";
}

TEST_F(ClipboardExtensionTest, LongTextsTravelInPiecesBothWays) {
  begin();
  // The line has 19 UTF-16 units but 22 bytes in UTF-8, because Ü takes two bytes and € three.
  // Pieces cut at the wrong place would damage such characters, and the comparison would show it.
  const QString longText = QString::fromUtf8("Zeile mit Ümlaut €\n").repeated(10000);  // 190,000 units
  for (const QJsonObject& message : clipboardMessages(longText, 77)) extension.handle(message);
  EXPECT_EQ(clipboard->content, longText);
  EXPECT_TRUE(sent.empty());

  // Exactly at the limit, so the text must still be sent whole.
  const QString copied = QString(clipboard::maxTextBytes, QLatin1Char('k'));
  clipboard->copy(copied);
  // The number of pieces follows from the limit and the piece size; changing either one changes
  // it.
  ASSERT_EQ(sent.size(), 128u);
  ClipboardReassembly reassembly;
  QString received;
  for (const QJsonObject& message : sent) {
    const auto piece = readClipboardPiece(message);
    ASSERT_TRUE(piece);
    const auto result = reassembly.add(*piece);
    // The text is taken only from the result that reports completion; the pieces before it merely
    // add to the transfer.
    if (result.outcome == ClipboardReassembly::Outcome::complete) received = result.text;
  }
  EXPECT_EQ(received, copied);
}

TEST_F(ClipboardExtensionTest, TextsOverTheLimitAreRefusedBothWays) {
  begin();
  clipboard->copy("kept");
  // The copy of "kept" was sent to the supporter, so it is removed to leave only the refusal to
  // count.
  sent.clear();
  const QString tooLong(clipboard::maxTextBytes + 1, QLatin1Char('x'));
  for (const QJsonObject& message : clipboardMessages(tooLong, 3)) extension.handle(message);
  EXPECT_EQ(clipboard->content, "kept");
  EXPECT_EQ(clipboard->sets, 0);
  ASSERT_EQ(sent.size(), 1u) << "refused once, not for each remaining piece";
  EXPECT_EQ(sent[0], clipboardRefusal(clipboard::tooLarge));

  sent.clear();
  // Half the limit plus one characters of two bytes each make the limit plus 2 bytes. In
  // characters the text is far below the limit, so the size must be counted in UTF-8.
  clipboard->copy(QString(clipboard::maxTextBytes / 2 + 1, QChar(0x00E4)));  // "ä": two bytes each
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], clipboardRefusal(clipboard::copiedTooLarge, clipboard::maxTextBytes + 2));
}

// The session's report counts each text that actually went, with its size, never the text.
TEST_F(ClipboardExtensionTest, ReportsEachTextThatWentWithItsSizeOnly) {
  std::vector<std::pair<bool, qint64>> moved;
  // The flag is true for a text that reached the person's clipboard and false for one that went to
  // the supporter.
  extension.onTextMoved = [&](bool toPerson, qint64 bytes) { moved.emplace_back(toPerson, bytes); };
  begin();
  // g, r and e take one byte each, ü and ß two each: 3 + 4 = 7.
  extension.handle(fromSupporter("grüße"));              // 7 bytes of UTF-8
  clipboard->copy("kopiert");                             // 7
  clipboard->copy("kopiert");                             // the same again: not sent, not counted
  clipboard->copy(QString(clipboard::maxTextBytes + 1, u'x'));  // refused, not sent
  extension.handle(QJsonObject{{"kind", "clipboard"}, {"text", 5}});  // not taken
  // Five events, two entries: the repeated, the refused and the malformed text leave no trace in
  // the report.
  EXPECT_EQ(moved, (std::vector<std::pair<bool, qint64>>{{true, 7}, {false, 7}}));
}

}  // namespace
}  // namespace korventa
