/*
 * Keeps the running session's chat history and unread count, fed from two directions: send()
 * checks and transmits the person's text, while handle() decodes the supporter's messages. A
 * non-empty send_ marks the session as running, and sending also needs channelOpened(), so begin()
 * has to come first.
 */
#include "chat/SessionChat.h"

#include "chat/ChatMessage.h"

#include <QVariantMap>

#include <utility>

namespace korventa {

SessionChat::SessionChat(QObject* parent) : QObject(parent) {}

// The text is judged before the connection: an empty text gives empty even while no channel is
// open.
SessionChat::SendResult SessionChat::send(const QString& text) {
  switch (chat::checkText(text)) {
    case chat::TextCheck::empty: return SendResult::empty;
    case chat::TextCheck::tooLarge: return SendResult::tooLarge;
    case chat::TextCheck::ok: break;
  }
  if (!canSend()) return SendResult::notConnected;
  send_(chat::message(text));
  append(false, text);
  return SendResult::sent;
}

void SessionChat::markRead() { setUnread(0); }

// Ending first drops history and unread count left from an earlier session, even if nobody called
// end().
void SessionChat::begin(SendToSupporter send) {
  end();
  send_ = std::move(send);
}

void SessionChat::channelOpened() { setChannelOpen(static_cast<bool>(send_)); }

bool SessionChat::handle(const QJsonObject& message) {
  const QString kind = message.value(QLatin1String("kind")).toString();
  if (kind == chat::refusedKind) return true;  // the person's message was within the limit the console has
  const std::optional<chat::Decoded> decoded = chat::decode(message);
  // A chat message that cannot be decoded still counts as handled; other undecodable kinds return
  // false.
  if (!decoded) return kind == chat::kind;
  if (!send_) return true;
  switch (decoded->check) {
    case chat::TextCheck::ok:
      append(true, decoded->text);
      // Counts past the trimmed history: after 201 unseen texts unread_ is 201 while messages_
      // holds 200.
      setUnread(unread_ + 1);
      break;
    case chat::TextCheck::tooLarge: send_(chat::refusal()); break;
    case chat::TextCheck::empty: break;
  }
  return true;
}

void SessionChat::end() {
  send_ = nullptr;
  setChannelOpen(false);
  setUnread(0);
  if (messages_.isEmpty()) return;
  messages_.clear();
  emit messagesChanged();
}

void SessionChat::append(bool fromSupporter, const QString& text) {
  messages_.append(QVariantMap{{QStringLiteral("fromSupporter"), fromSupporter}, {QStringLiteral("text"), text}});
  while (messages_.size() > maxKept) messages_.removeFirst();
  emit messagesChanged();
  if (onMessageMoved) onMessageMoved(fromSupporter);
}

void SessionChat::setUnread(int unread) {
  if (unread_ == unread) return;
  unread_ = unread;
  emit unreadChanged();
}

void SessionChat::setChannelOpen(bool open) {
  const bool could = canSend();
  channelOpen_ = open;
  if (could != canSend()) emit canSendChanged();
}

}  // namespace korventa
