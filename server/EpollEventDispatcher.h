#pragma once
// The event loop of the server's main thread on Linux epoll. Qt's own UNIX dispatcher hands every
// socket it watches to poll() on every turn of the loop and keeps its timers in a sorted list, so with
// ten thousand agents online each turn costs ten thousand socket checks and each new timer a walk
// through ten thousand others. Here the kernel keeps the watched sockets (one epoll set, changed only
// when a notifier is), a turn costs what is ready, and timers sit in an ordered set.
//
// Timers fire at their millisecond deadline whatever their type (coarse ones are not bunched); a
// periodic timer that falls behind skips the turns it missed instead of firing them in a row.

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>

class QSocketNotifier;

namespace korventa::server {

class EpollEventDispatcher : public QAbstractEventDispatcher {
  Q_OBJECT
 public:
  explicit EpollEventDispatcher(QObject* parent = nullptr);
  ~EpollEventDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;

  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;

  void wakeUp() override;
  void interrupt() override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    QSocketNotifier* kinds[3] = {nullptr, nullptr, nullptr};  // read, write, exception
    bool inSet = false;
  };
  struct Timer {
    qint64 interval;
    Qt::TimerType type;
    QObject* object;
    Clock::time_point due;
    quint64 serial;       // tells this registration from a later one under the same (reused) id
    bool firing = false;  // its event is being delivered (a nested loop must not fire it again)
  };

  void rewatch(int fd, Watched& watched);
  int waitMs(bool mayWait) const;
  int activateNotifiers(int ready);
  int fireDueTimers();
  void dropTimer(std::map<int, Timer>::iterator it);

  int epoll_ = -1;
  int wakeFd_ = -1;
  int wakeOnlyEpoll_ = -1;  // the wake-up alone, for turns that leave the sockets out
  std::atomic<bool> woken_{false};
  std::atomic<bool> interrupted_{false};
  std::unordered_map<int, Watched> watched_;
  std::vector<epoll_event> ready_;
  std::vector<QSocketNotifier*> pending_;  // activated this turn; a notifier that goes is cleared here
  std::map<int, Timer> timers_;
  quint64 serial_ = 0;
  std::set<std::pair<Clock::time_point, int>> byDue_;
  std::unordered_map<QObject*, std::vector<int>> timersOf_;
};

}  // namespace korventa::server
