/*
 * Alternates between two single-shot timers, of which at most one runs: the interval timer leads
 * to a question, the answer timer limits the wait for its answer. confirm() switches back to the
 * interval, while end() or an expired answer leaves both stopped until the next begin().
 */
#include "session/SessionReconfirmation.h"

namespace korventa {

SessionReconfirmation::SessionReconfirmation(std::chrono::milliseconds answerTime, QObject* parent)
    : QObject(parent), answerTime_(answerTime) {
  for (QTimer* timer : {&intervalTimer_, &answerTimer_}) {
    timer->setSingleShot(true);
    // Minutes-long intervals: a coarse timer may be off by 5 %, which is a minute and a half in thirty.
    timer->setTimerType(Qt::PreciseTimer);
  }
  QObject::connect(&intervalTimer_, &QTimer::timeout, this, [this] { ask(); });
  QObject::connect(&answerTimer_, &QTimer::timeout, this, [this] {
    if (onExpired) onExpired();
  });
}

void SessionReconfirmation::begin(std::chrono::milliseconds interval) {
  end();
  interval_ = interval;
  if (interval_.count() > 0) intervalTimer_.start(interval_);
}

void SessionReconfirmation::confirm() {
  // Without an open question this does nothing, so a stray call cannot postpone the next one.
  if (!answerTimer_.isActive()) return;
  answerTimer_.stop();
  // The interval counts from the answer: with 30 minutes and an answer after 20 seconds, questions
  // are 30:20 apart.
  if (interval_.count() > 0) intervalTimer_.start(interval_);
}

void SessionReconfirmation::end() {
  intervalTimer_.stop();
  answerTimer_.stop();
}

std::optional<std::chrono::milliseconds> SessionReconfirmation::dueIn() const {
  if (answerTimer_.isActive()) return answerTimer_.remainingTimeAsDuration();
  if (intervalTimer_.isActive()) return intervalTimer_.remainingTimeAsDuration();
  return std::nullopt;
}

void SessionReconfirmation::ask() {
  // Started before onAsk, so asking() and dueIn() already reflect the question inside the
  // callback.
  answerTimer_.start(answerTime_);
  if (onAsk) onAsk();
}

}  // namespace korventa
