/*
 * Holds the person's three switches and passes changes to local listeners by signal and to the
 * supporter through send_. The setters and begin() go through apply(), which compares old and new
 * state; announce() stays silent until both send_ and an open channel are there.
 */
#include "consent/PersonAllowances.h"

#include "session/SupporterNotice.h"

#include <utility>

namespace korventa {

PersonAllowances::PersonAllowances(SessionAllowances startingState, QObject* parent)
    : QObject(parent), startingState_(startingState), current_(startingState) {}

void PersonAllowances::setControl(bool allowed) {
  SessionAllowances next = current_;
  next.control = allowed;
  apply(next);
}

void PersonAllowances::setClipboard(bool allowed) {
  SessionAllowances next = current_;
  next.clipboard = allowed;
  apply(next);
}

void PersonAllowances::setFiles(bool allowed) {
  SessionAllowances next = current_;
  next.files = allowed;
  apply(next);
}

void PersonAllowances::begin(SendToSupporter send) {
  channelOpen_ = false;
  // channelOpen_ is already false, so returning to the starting state may emit signals but sends
  // nothing.
  apply(startingState_);
  send_ = std::move(send);
}

void PersonAllowances::channelOpened() {
  channelOpen_ = true;
  announce();
}

// The supporter announces nothing of this kind; theirs is dropped.
bool PersonAllowances::handle(const QJsonObject& message) {
  return message.value(QLatin1String("kind")).toString() == allowances::kind;
}

// The switches keep their last state after the session; the next begin() resets them.
void PersonAllowances::end() {
  send_ = nullptr;
  channelOpen_ = false;
}

void PersonAllowances::apply(const SessionAllowances& next) {
  // current_ is replaced before the signals, so a slot that reads the getters sees the new state.
  const SessionAllowances before = std::exchange(current_, next);
  if (before == next) return;
  if (before.control != next.control) emit controlChanged();
  if (before.clipboard != next.clipboard) emit clipboardChanged();
  if (before.files != next.files) emit filesChanged();
  announce();
}

void PersonAllowances::announce() {
  if (!send_ || !channelOpen_) return;
  send_(allowances::announcement(current_));
  if (!current_.control) send_(supporternotice::watchOnly(supporternotice::WatchOnlyReason::personAllowedWatchingOnly));
}

}  // namespace korventa
