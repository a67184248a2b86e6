// The clipboard extension on Qt's real clipboard under the test's X server, with xclip as the other X
// client: xclip reads the CLIPBOARD selection the agent owns after the supporter sent a text, and owns
// it (as a person's "Copy" in another program does) for texts that go to the supporter.
#include "clipboard/ClipboardExtension.h"
#include "platform/qt/QtClipboard.h"
#include "tests/clipboard/Xclip.h"
#include "tests/support/EventLoop.h"

#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace korventa {
namespace {

using namespace std::chrono_literals;

using test::readWithXclip;
using test::xclipPath;
using test::XclipOwner;

// The member order matters: `extension` is built from `clipboard`, so `clipboard` has to be
// declared first. `sent` collects what the extension sends once begin() has run.
class QtClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(xclipPath().isEmpty()) << "xclip is needed (Debian package xclip)"; }
  // A session whose data channel is open.
  void begin() {
    extension.begin([this](const QJsonObject& message) { sent.push_back(message); });
    extension.channelOpened();
  }
  // The texts of the "clipboard" messages sent, reassembled.
  std::vector<QString> receivedTexts() const {
    // Every call replays all of `sent` through a fresh reassembly, so the result covers the
    // messages since `sent` was last cleared.
    std::vector<QString> texts;
    ClipboardReassembly reassembly;
    for (const QJsonObject& message : sent) {
      // Messages that are not clipboard pieces, such as a refusal, add no text here.
      if (auto piece = readClipboardPiece(message)) {
        auto result = reassembly.add(*piece);
        if (result.outcome == ClipboardReassembly::Outcome::complete) texts.push_back(result.text);
      }
    }
    return texts;
  }
  std::shared_ptr<QtClipboard> clipboard = std::make_shared<QtClipboard>();
  ClipboardExtension extension{clipboard};
  std::vector<QJsonObject> sent;
};

TEST_F(QtClipboardX11Test, SupporterTextIsOnTheClipboardForOtherProgramsAndNotSentBack) {
  begin();
  const std::vector<QString> texts = {
      QString::fromUtf8("sudo systemctl restart cups\n"),
      QString::fromUtf8("Grüße € 😀\n\tzweite Zeile"),
      QString(clipboard::maxTextBytes, QLatin1Char('m')),  // 1 MiB: X hands it over in increments
  };
  for (const QString& text : texts) {
    for (const QJsonObject& message : clipboardMessages(text, 1)) extension.handle(message);
    // A failed or timed-out read is nullopt, which never equals a text, so it fails here too.
    EXPECT_EQ(readWithXclip(), text) << text.size() << " units";
  }
  // An echo would arrive through the event loop, so the loop has to run for a while before an
  // empty `sent` means anything.
  test::pumpFor(300ms);
  EXPECT_TRUE(sent.empty()) << "the texts the supporter set went back to them";
  extension.end();
}

TEST_F(QtClipboardX11Test, CopiesInAnotherProgramReachTheSupporterOnlyDuringTheSession) {
  auto before = std::make_unique<XclipOwner>(QStringLiteral("copied before the session"));
  // Qt must have seen this copy before the session begins. Otherwise its change notice could
  // arrive later and look like a copy made during the session.
  ASSERT_TRUE(test::waitUntil([&] { return clipboard->text() == QStringLiteral("copied before the session"); }, 10s));
  begin();
  test::pumpFor(300ms);
  EXPECT_TRUE(sent.empty()) << "a text copied before the session was sent";

  const QString copied = QString::fromUtf8("https://example.org/ä?x=1 — 😀");
  XclipOwner during(copied);
  ASSERT_TRUE(test::waitUntil([&] { return !receivedTexts().empty(); }, 10s));
  EXPECT_EQ(receivedTexts(), std::vector<QString>{copied});

  // "ö" is one UTF-16 unit but two bytes in UTF-8, so half as many characters fill the limit
  // exactly. This shows that the limit counts bytes.
  const QString big = QString::fromUtf8("ö").repeated(clipboard::maxTextBytes / 2);  // exactly 1 MiB
  {
    XclipOwner large(big);
    // The first text is still in `sent`, so the large one is the second.
    ASSERT_TRUE(test::waitUntil([&] { return receivedTexts().size() == 2; }, 20s));
    EXPECT_EQ(receivedTexts().back(), big);
  }

  sent.clear();
  {
    // One ASCII character more makes 1048577 bytes, one over the limit.
    XclipOwner tooLarge(big + "!");
    ASSERT_TRUE(test::waitUntil([&] { return !sent.empty(); }, 20s));
    // More time for a second message, so that the count below proves the refusal came alone.
    test::pumpFor(300ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], clipboardRefusal(clipboard::copiedTooLarge, clipboard::maxTextBytes + 1));
  }

  extension.end();
  sent.clear();
  XclipOwner after(QStringLiteral("copied after the session"));
  // Once Qt reports the new text, the copy has reached this process, so the silence below is not
  // just a late notice.
  ASSERT_TRUE(test::waitUntil([&] { return clipboard->text() == QStringLiteral("copied after the session"); }, 10s));
  test::pumpFor(300ms);
  EXPECT_TRUE(sent.empty()) << "a text copied after the session was sent";
}

TEST_F(QtClipboardX11Test, SupporterTextOverTheLimitLeavesTheClipboardAlone) {
  XclipOwner owner(QStringLiteral("the person's own text"));
  ASSERT_TRUE(test::waitUntil([&] { return clipboard->text() == QStringLiteral("the person's own text"); }, 10s));
  begin();
  for (const QJsonObject& message : clipboardMessages(QString(clipboard::maxTextBytes + 1, QLatin1Char('x')), 2)) {
    extension.handle(message);
  }
  // One refusal for the whole text, however many messages carried it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], clipboardRefusal(clipboard::tooLarge));
  EXPECT_EQ(readWithXclip(), QStringLiteral("the person's own text"));
  extension.end();
}

}  // namespace
}  // namespace korventa
