/*
 * Takes a chat through its life: begin() supplies the way out, channelOpened() permits sending,
 * handle() takes what comes in, and end() forgets everything. The send function given to begin()
 * collects the outgoing messages in a list, so each step can be compared with what really left. A
 * second test covers the cap on kept messages.
 */
#include "chat/SessionChat.h"

#include <QJsonObject>
#include <QList>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace korventa {
namespace {

// The form in which messages() hands an entry to the view.
QVariantMap entry(bool fromSupporter, const QString& text) {
  return {{QStringLiteral("fromSupporter"), fromSupporter}, {QStringLiteral("text"), text}};
}

TEST(SessionChat, BothWaysForTheSessionOnly) {
  SessionChat chat;
  QList<QJsonObject> sent;
  EXPECT_EQ(chat.send(QStringLiteral("zu früh")), SessionChat::SendResult::notConnected);
  chat.begin([&](const QJsonObject& m) { sent << m; });
  EXPECT_FALSE(chat.canSend());
  EXPECT_EQ(chat.send(QStringLiteral("noch kein Kanal")), SessionChat::SendResult::notConnected);
  chat.channelOpened();
  EXPECT_TRUE(chat.canSend());

  EXPECT_TRUE(chat.handle(QJsonObject{{"kind", "chat"}, {"text", "Grüße € 你好"}}));
  EXPECT_TRUE(chat.handle(QJsonObject{{"kind", "chat"}, {"text", "<b>x</b>"}}));
  EXPECT_TRUE(chat.handle(QJsonObject{{"kind", "chat"}, {"text", 7}}));  // its kind, but bad: dropped
  // Two and not three: the message with the number was claimed by handle() but never became an
  // entry.
  EXPECT_EQ(chat.unread(), 2);
  chat.markRead();
  EXPECT_EQ(chat.unread(), 0);

  EXPECT_EQ(chat.send(QStringLiteral("   ")), SessionChat::SendResult::empty);
  // 4097 letters of one byte each are one byte over the limit. Neither this text nor the blank one
  // may appear in the sent list below.
  EXPECT_EQ(chat.send(QString(4097, u'x')), SessionChat::SendResult::tooLarge);
  EXPECT_EQ(chat.send(QStringLiteral("Danke!")), SessionChat::SendResult::sent);
  EXPECT_EQ(sent, (QList<QJsonObject>{{{"kind", "chat"}, {"text", "Danke!"}}}));
  // Both directions share one list in the order of events, and marking as read removed nothing
  // from it.
  EXPECT_EQ(chat.messages(), (QVariantList{entry(true, QStringLiteral("Grüße € 你好")), entry(true, QStringLiteral("<b>x</b>")),
                                           entry(false, QStringLiteral("Danke!"))}));

  // Too long from the supporter: refused back, not shown.
  EXPECT_TRUE(chat.handle(QJsonObject{{"kind", "chat"}, {"text", QString(4097, u'y')}}));
  EXPECT_EQ(sent.last(), (QJsonObject{{"kind", "chatRefused"}, {"reason", "tooLarge"}, {"limit", 4096}}));
  EXPECT_EQ(chat.messages().size(), 3);
  // False leaves the message to whoever handles that kind.
  EXPECT_FALSE(chat.handle(QJsonObject{{"kind", "clipboard"}, {"text", "a"}}));

  // Leaves one message unread, so that the zero after end() shows a real reset.
  chat.handle(QJsonObject{{"kind", "chat"}, {"text", "noch eine"}});
  chat.end();
  EXPECT_TRUE(chat.messages().isEmpty());
  EXPECT_EQ(chat.unread(), 0);
  EXPECT_FALSE(chat.canSend());
}

TEST(SessionChat, KeepsTheNewestMessages) {
  SessionChat chat;
  chat.begin([](const QJsonObject&) {});
  chat.channelOpened();
  for (int i = 0; i < SessionChat::maxKept + 5; ++i) chat.handle(QJsonObject{{"kind", "chat"}, {"text", QString::number(i)}});
  ASSERT_EQ(chat.messages().size(), SessionChat::maxKept);
  // The texts are numbered from 0. Five more than the cap were added, so 0 to 4 have dropped out
  // and "5" is now the oldest.
  EXPECT_EQ(chat.messages().first().toMap().value("text"), QStringLiteral("5"));
}

}  // namespace
}  // namespace korventa
