// The clipboard across the real data channel: ScreenWebRTC on webrtcbin answering headless Chromium,
// the clipboard extension on Qt's clipboard under the test's X server, xclip as the person's other
// program. 1 MiB texts travel both ways in pieces; a single message of the largest piece size passes
// webrtcbin's SCTP and Chromium.
#include "clipboard/ClipboardExtension.h"
#include "input/RemoteInputInjector.h"
#include "platform/WebRtc.h"
#include "platform/qt/QtClipboard.h"
#include "screen/ScreenWebRTC.h"
#include "tests/clipboard/Xclip.h"
#include "tests/screen/AddressBoundWebRtcFactory.h"
#include "tests/screen/BrowserPeer.h"
#include "tests/screen/FakeScreenCapture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/RecordingInputEventPoster.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace korventa {
namespace {

using test::readWithXclip;
using test::xclipPath;

// The agent's side of one remote session: the peer with a small fake screen and the clipboard extension
// wired as the session wires it.
struct ClipboardSession {
  ClipboardSession() {
    auto capture = std::make_unique<test::FakeScreenCapture>(std::make_shared<test::FakeScreenCapture::Record>(), 640, 360);
    capture->framesPerSecond = 10;
    screen = std::make_shared<ScreenWebRTC>(injector, &test::loopbackWebRtcFactory, std::move(capture));
    browser.onSignal = [this](const QJsonObject& payload) { screen->handleRemoteSignal(payload); };
    screen->onLocalSignal = [this](const QJsonObject& payload) {
      if (payload.contains(QStringLiteral("sdp"))) answerSdp = payload["sdp"].toObject()["sdp"].toString();
      browser.sendSignal(payload);
    };
    screen->onSupporterMessage = [this](const QJsonObject& message) { extension.handle(message); };
    screen->onChannelOpen = [this] { extension.channelOpened(); };
    extension.begin([this](const QJsonObject& message) { screen->sendToSupporter(message); });
    screen->start(QJsonArray{});
  }
  ~ClipboardSession() {
    extension.end();
    browser.onSignal = nullptr;
    screen->stop();
  }

  bool channelOpen() {
    if (!browser.start(60s)) return false;
    return browser.waitFor(QStringLiteral("channel"), 30s, [](const QJsonObject& e) {
      return e.value(QStringLiteral("state")).toString() == QLatin1String("open");
    }).has_value();
  }

  bool sendFromBrowser(const std::vector<QJsonObject>& messages) {
    QJsonArray lines;
    for (const QJsonObject& m : messages) {
      lines.append(QJsonObject{{"text", QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact))}});
    }
    return browser.request(QJsonObject{{"type", "send"}, {"messages", lines}}, QStringLiteral("sent"), 30s).has_value();
  }

  // The clipboard messages the browser received, parsed, in order (the channel also carries other
  // kinds, such as the displays announcement).
  std::vector<QJsonObject> receivedByBrowser() const {
    std::vector<QJsonObject> messages;
    for (const QJsonObject& event : browser.events()) {
      if (event.value(QStringLiteral("type")).toString() != QLatin1String("message")) continue;
      const QJsonObject message = QJsonDocument::fromJson(event.value(QStringLiteral("text")).toString().toUtf8()).object();
      const QString kind = message.value(QStringLiteral("kind")).toString();
      if (kind == clipboard::kind || kind == clipboard::refusedKind) messages.push_back(message);
    }
    return messages;
  }

  std::shared_ptr<test::RecordingInputEventPoster> poster = std::make_shared<test::RecordingInputEventPoster>();
  std::shared_ptr<RemoteInputInjector> injector = std::make_shared<RemoteInputInjector>(poster);
  test::BrowserPeer browser;
  std::shared_ptr<ScreenWebRTC> screen;
  std::shared_ptr<QtClipboard> clipboard = std::make_shared<QtClipboard>();
  ClipboardExtension extension{clipboard};
  QString answerSdp;
};

TEST(ClipboardWebRtc, OneMebibyteTravelsBothWaysInPiecesOverWebrtcbinAndChromium) {
  ASSERT_FALSE(xclipPath().isEmpty()) << "xclip is needed (Debian package xclip)";
  ClipboardSession session;
  ASSERT_TRUE(session.channelOpen()) << session.browser.errors().toStdString();
  const auto sizeLine = QRegularExpression(QStringLiteral("a=max-message-size:(\\d+)")).match(session.answerSdp);
  std::printf("agent's answer: max-message-size %s\n",
              sizeLine.hasMatch() ? qPrintable(sizeLine.captured(1)) : "(none: 64 KiB by RFC 8841)");

  // Supporter → person: nearly 1 MiB in 101 pieces; other programs read it from the clipboard.
  const QString toPerson = QString::fromUtf8("Grüße aus dem Support 😀\n").repeated(clipboard::maxTextBytes / 32);
  ASSERT_LE(toPerson.toUtf8().size(), clipboard::maxTextBytes);
  const auto pieces = clipboardMessages(toPerson, 1);
  std::printf("supporter → person: %zu UTF-8 bytes in %zu messages\n", std::size_t(toPerson.toUtf8().size()), pieces.size());
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(session.sendFromBrowser(pieces));
  ASSERT_TRUE(test::waitUntil([&] { return session.clipboard->text() == toPerson; }, 30s));
  std::printf("  on the person's clipboard after %lld ms\n", clock.elapsed());
  EXPECT_EQ(readWithXclip(), toPerson);

  // Person → supporter: a copy in another program arrives whole and in order.
  const QString copied = QString(clipboard::maxTextBytes, QLatin1Char('c'));
  test::XclipOwner owner(copied);
  ASSERT_TRUE(owner.started());
  const std::size_t expected = clipboardMessages(copied, 1).size();
  clock.restart();
  const bool arrived = test::waitUntil([&] { return session.receivedByBrowser().size() >= expected; }, 60s);
  std::printf("person → supporter: %lld UTF-8 bytes in %zu messages, at the browser's driver after %lld ms\n",
              qint64(copied.size()), expected, clock.elapsed());
  ASSERT_TRUE(arrived) << session.receivedByBrowser().size() << " of " << expected;
  ClipboardReassembly reassembly;
  QString received;
  for (const QJsonObject& message : session.receivedByBrowser()) {
    const auto piece = readClipboardPiece(message);
    ASSERT_TRUE(piece);
    const auto result = reassembly.add(*piece);
    if (result.outcome == ClipboardReassembly::Outcome::complete) received = result.text;
  }
  EXPECT_EQ(received, copied);
  EXPECT_EQ(session.receivedByBrowser().size(), expected) << "the text the supporter set came back";

  // Too large from the supporter: refused over the channel, the clipboard keeps the person's text.
  const QString tooLarge(clipboard::maxTextBytes + 1, QLatin1Char('x'));
  ASSERT_TRUE(session.sendFromBrowser(clipboardMessages(tooLarge, 2)));
  ASSERT_TRUE(test::waitUntil([&] { return session.receivedByBrowser().size() == expected + 1; }, 30s));
  EXPECT_EQ(session.receivedByBrowser().back(), clipboardRefusal(clipboard::tooLarge));
  EXPECT_EQ(readWithXclip(), copied);
}

}  // namespace
}  // namespace korventa
