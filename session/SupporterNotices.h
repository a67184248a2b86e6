#pragma once
// Tells the supporter what the person's desktop did not carry out (kind "notice", see SupporterNotice.h):
// characters of their text that could not be typed, gathered for a moment into one notice, and that they
// can only watch, once the data channel is open and the answer is known, and that the person's screen is
// locked. The supporter sends no notices;
// one of that kind from them is dropped. Main thread only.

#include "session/SessionExtension.h"
#include "session/SupporterNotice.h"

#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace korventa {

class SupporterNotices : public SessionExtension {
 public:
  // How long untypable characters are gathered before they go out in one notice.
  static constexpr std::chrono::milliseconds gatherTime{250};

  SupporterNotices();

  // Whether (and why) the supporter can only watch in the running remote session; unset: they can control.
  std::function<supporternotice::WatchOnlyReason()> watchOnlyReason;

  void begin(SendToSupporter send) override;
  void channelOpened() override;
  bool handle(const QJsonObject& message) override;
  void end() override;

  // A character of the supporter's text that the desktop could not type.
  void reportUntypable(const QString& character);
  // The person answered the desktop's question about control: a watch-only answer is told at once when a
  // channel is open (else when it opens).
  void controlAnswered();
  // The person's screen locked or unlocked: told on the open channels at once, and to a channel that
  // opens while it is locked.
  void screenLockChanged(bool locked);

 private:
  void sendUntypable();
  void tellWatchOnly(bool evenIfTold);
  supporternotice::WatchOnlyReason currentWatchOnlyReason() const;

  SendToSupporter send_;
  bool channelOpen_ = false;
  bool watchOnlyTold_ = false;
  bool screenLocked_ = false;
  QString untypable_;  // gathered, at most the listed number of characters
  int untypableCount_ = 0;
  QTimer gatherTimer_;
};

}  // namespace korventa
