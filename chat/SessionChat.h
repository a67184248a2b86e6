#pragma once
// The chat of the running remote session (messages in ChatMessage.h): what the supporter writes and what
// the person writes, in order, for the window. The history lives until the session ends and is never
// logged or stored. Messages of the supporter that the person has not seen yet are counted as unread.
// Main thread only.

#include "session/SessionExtension.h"

#include <QObject>
#include <QVariantList>

namespace korventa {

class SessionChat : public QObject, public SessionExtension {
  Q_OBJECT
  // Each entry {"fromSupporter": bool, "text": string}, oldest first, at most maxKept.
  Q_PROPERTY(QVariantList messages READ messages NOTIFY messagesChanged)
  Q_PROPERTY(int unread READ unread NOTIFY unreadChanged)
  // A data channel to the supporter is open: a message can go out.
  Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)

 public:
  enum class SendResult { sent, empty, tooLarge, notConnected };
  Q_ENUM(SendResult)

  static constexpr qsizetype maxKept = 200;

  explicit SessionChat(QObject* parent = nullptr);

  QVariantList messages() const { return messages_; }
  int unread() const { return unread_; }
  bool canSend() const { return static_cast<bool>(send_) && channelOpen_; }

  // The person's message to the supporter.
  Q_INVOKABLE korventa::SessionChat::SendResult send(const QString& text);
  // The person has seen the supporter's messages.
  Q_INVOKABLE void markRead();

  // Each message shown, either way (for the session's report: counted, never read).
  std::function<void(bool fromSupporter)> onMessageMoved;

  void begin(SendToSupporter send) override;
  void channelOpened() override;
  bool handle(const QJsonObject& message) override;
  void end() override;

 signals:
  void messagesChanged();
  void unreadChanged();
  void canSendChanged();

 private:
  void append(bool fromSupporter, const QString& text);
  void setUnread(int unread);
  void setChannelOpen(bool open);

  SendToSupporter send_;
  bool channelOpen_ = false;
  QVariantList messages_;
  int unread_ = 0;
};

}  // namespace korventa
