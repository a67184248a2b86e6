#pragma once
// Asks the person again, at a fixed interval, whether a running remote session may go on, and gives the
// answer a deadline. Owns the two timers; reports through its slots. Main thread only.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace korventa {

class SessionReconfirmation : public QObject {
 public:
  // `answerTime`: how long a question waits for an answer before the session is ended.
  explicit SessionReconfirmation(std::chrono::milliseconds answerTime, QObject* parent = nullptr);

  // It is time to ask the person.
  std::function<void()> onAsk;
  // The question went unanswered for the answer time.
  std::function<void()> onExpired;

  // A remote session started: ask after `interval` (zero or less: never).
  void begin(std::chrono::milliseconds interval);
  // The person chose to go on: the question is closed and asked again after the same interval.
  void confirm();
  // The remote session ended: nothing more is asked.
  void end();

  bool asking() const { return answerTimer_.isActive(); }
  // Until the next question, or while asking until the session is ended; nullopt when nothing is due.
  std::optional<std::chrono::milliseconds> dueIn() const;

 private:
  void ask();

  std::chrono::milliseconds answerTime_;
  std::chrono::milliseconds interval_{0};
  QTimer intervalTimer_;
  QTimer answerTimer_;
};

}  // namespace korventa
