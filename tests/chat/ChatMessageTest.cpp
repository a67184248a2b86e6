/*
 * Checks how a chat message is read and written, without a session or a channel. Decoding has
 * three outcomes: not a chat message at all, a chat message whose text is refused with a reason,
 * and an accepted text that is passed on unchanged. The messages going out are compared as whole
 * objects.
 */
#include "chat/ChatMessage.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace korventa {
namespace {

using chat::TextCheck;

TEST(ChatMessage, Decoding) {
  const QString atLimit(chat::maxTextBytes, u'a');
  // 4096 / 3 gives 1365 euro signs, so with "aa" the text has only 1367 characters but 4097 bytes.
  // A limit counted in characters would let it through.
  const QString euroOver = QString(chat::maxTextBytes / 3, QChar(0x20AC)) + QStringLiteral("aa");  // 1365 × 3 + 2 bytes
  struct Case {
    const char* what;
    QJsonObject message;
    std::optional<TextCheck> check;  // nullopt: not a chat message
    QString text;
  };
  const Case cases[] = {
      {"plain", {{"kind", "chat"}, {"text", "Grüße € 你好"}}, TextCheck::ok, QStringLiteral("Grüße € 你好")},
      {"markup stays text", {{"kind", "chat"}, {"text", "<b>x</b>"}}, TextCheck::ok, QStringLiteral("<b>x</b>")},
      {"extra keys", {{"kind", "chat"}, {"text", "hi"}, {"html", "<i>"}}, TextCheck::ok, QStringLiteral("hi")},
      {"at the limit", {{"kind", "chat"}, {"text", atLimit}}, TextCheck::ok, atLimit},
      {"one byte over", {{"kind", "chat"}, {"text", atLimit + u'a'}}, TextCheck::tooLarge, {}},
      {"over in UTF-8 only", {{"kind", "chat"}, {"text", euroOver}}, TextCheck::tooLarge, {}},
      {"empty", {{"kind", "chat"}, {"text", ""}}, TextCheck::empty, {}},
      {"white space", {{"kind", "chat"}, {"text", " \n\t "}}, TextCheck::empty, {}},
      {"number", {{"kind", "chat"}, {"text", 5}}, std::nullopt, {}},
      {"list", {{"kind", "chat"}, {"text", QJsonArray{"a"}}}, std::nullopt, {}},
      {"no text", {{"kind", "chat"}}, std::nullopt, {}},
      {"other kind", {{"kind", "clipboard"}, {"text", "a"}}, std::nullopt, {}},
  };
  // Guards the sample itself: if the limit changes and the text is no longer exactly one byte
  // over, this line tells.
  EXPECT_EQ(euroOver.toUtf8().size(), chat::maxTextBytes + 1);
  for (const Case& c : cases) {
    const std::optional<chat::Decoded> decoded = chat::decode(c.message);
    // Has to be an ASSERT, because *c.check below is only valid when both sides hold a value.
    ASSERT_EQ(decoded.has_value(), c.check.has_value()) << c.what;
    if (!decoded) continue;
    EXPECT_EQ(decoded->check, *c.check) << c.what;
    EXPECT_EQ(decoded->text, c.text) << c.what;
  }
}

TEST(ChatMessage, WhatGoesOut) {
  EXPECT_EQ(chat::message(QStringLiteral("a<b>")), (QJsonObject{{"kind", "chat"}, {"text", "a<b>"}}));
  // The limit is written as a number, so changing the constant also fails here, where the
  // supporter's side would notice it.
  EXPECT_EQ(chat::refusal(), (QJsonObject{{"kind", "chatRefused"}, {"reason", "tooLarge"}, {"limit", 4096}}));
}

}  // namespace
}  // namespace korventa
