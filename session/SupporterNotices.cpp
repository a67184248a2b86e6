/*
 * Turns events of a running session into JSON notices for the send function that begin() stores
 * and end() drops. Untypable characters gather in a list and a counter until a single-shot timer
 * fires or the session ends, while watch-only and lock notices go out at once if the channel is
 * open. The lock state belongs to the screen, not the session, so begin() leaves it as it is and
 * channelOpened() can tell it to a new supporter.
 */
#include "session/SupporterNotices.h"

#include <utility>

namespace korventa {

using supporternotice::WatchOnlyReason;

SupporterNotices::SupporterNotices() {
  gatherTimer_.setSingleShot(true);
  gatherTimer_.setInterval(gatherTime);
  QObject::connect(&gatherTimer_, &QTimer::timeout, [this] { sendUntypable(); });
}

void SupporterNotices::begin(SendToSupporter send) {
  send_ = std::move(send);
  channelOpen_ = false;
  watchOnlyTold_ = false;
  untypable_.clear();
  untypableCount_ = 0;
  gatherTimer_.stop();
}

void SupporterNotices::channelOpened() {
  channelOpen_ = true;
  // Every channel that opens learns it: a console that reconnected its channel shows it again.
  tellWatchOnly(true);
  if (screenLocked_ && send_) send_(supporternotice::screenLocked(true));
}

bool SupporterNotices::handle(const QJsonObject& message) {
  return message.value(QStringLiteral("kind")).toString() == supporternotice::kind;
}

void SupporterNotices::end() {
  // Characters still gathered go out before the session ends, while the channel may still carry them.
  if (gatherTimer_.isActive()) sendUntypable();
  send_ = nullptr;
  channelOpen_ = false;
}

void SupporterNotices::reportUntypable(const QString& character) {
  if (!send_ || character.isEmpty()) return;
  // Once the list is full only the count grows: 70 single characters give a list of 64 and a count
  // of 70.
  if (supporternotice::characterCount(untypable_) < supporternotice::maxListedCharacters) {
    untypable_ += supporternotice::firstCharacters(character, 1);
  }
  ++untypableCount_;
  // Later characters do not restart a running timer, so steady typing cannot hold the notice back
  // beyond one interval.
  if (!gatherTimer_.isActive()) gatherTimer_.start();
}

void SupporterNotices::controlAnswered() {
  if (channelOpen_) tellWatchOnly(false);
}

void SupporterNotices::screenLockChanged(bool locked) {
  if (locked == screenLocked_) return;
  screenLocked_ = locked;
  if (send_ && channelOpen_) send_(supporternotice::screenLocked(locked));
}

void SupporterNotices::sendUntypable() {
  gatherTimer_.stop();
  if (untypableCount_ == 0) return;
  if (send_) send_(supporternotice::untypable(untypable_, untypableCount_));
  untypable_.clear();
  untypableCount_ = 0;
}

void SupporterNotices::tellWatchOnly(bool evenIfTold) {
  const WatchOnlyReason reason = currentWatchOnlyReason();
  if (!send_ || reason == WatchOnlyReason::none || (watchOnlyTold_ && !evenIfTold)) return;
  watchOnlyTold_ = true;
  send_(supporternotice::watchOnly(reason));
}

WatchOnlyReason SupporterNotices::currentWatchOnlyReason() const {
  return watchOnlyReason ? watchOnlyReason() : WatchOnlyReason::none;
}

}  // namespace korventa
