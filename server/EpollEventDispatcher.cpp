#include "server/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

namespace korventa::server {
namespace {

constexpr int kReadyAtOnce = 1024;

uint32_t interest(const QSocketNotifier* const kinds[3]) {
  uint32_t events = 0;
  if (kinds[QSocketNotifier::Read]) events |= EPOLLIN;
  if (kinds[QSocketNotifier::Write]) events |= EPOLLOUT;
  if (kinds[QSocketNotifier::Exception]) events |= EPOLLPRI;
  return events;
}

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), ready_(kReadyAtOnce) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeOnlyEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wakeOnlyEpoll_ < 0 || wakeFd_ < 0) qFatal("cannot set up the event loop: %s", std::strerror(errno));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wakeFd_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
  ::epoll_ctl(wakeOnlyEpoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
}

EpollEventDispatcher::~EpollEventDispatcher() {
  ::close(wakeFd_);
  ::close(wakeOnlyEpoll_);
  ::close(epoll_);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  Watched& watched = watched_[fd];
  watched.kinds[notifier->type()] = notifier;
  rewatch(fd, watched);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  std::replace(pending_.begin(), pending_.end(), notifier, static_cast<QSocketNotifier*>(nullptr));
  const int fd = static_cast<int>(notifier->socket());
  const auto it = watched_.find(fd);
  if (it == watched_.end() || it->second.kinds[notifier->type()] != notifier) return;
  it->second.kinds[notifier->type()] = nullptr;
  rewatch(fd, it->second);
  if (!interest(it->second.kinds)) watched_.erase(it);
}

void EpollEventDispatcher::rewatch(int fd, Watched& watched) {
  epoll_event event{};
  event.events = interest(watched.kinds);
  event.data.fd = fd;
  if (event.events == 0) {
    // A descriptor closed before its notifier went has left the set by itself already.
    if (watched.inSet) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched.inSet = false;
    return;
  }
  int result = ::epoll_ctl(epoll_, watched.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
  // The set may know the descriptor differently than recorded (closed and opened again under the same
  // number): the other operation puts it right.
  if (result != 0 && errno == ENOENT) result = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  else if (result != 0 && errno == EEXIST) result = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  watched.inSet = result == 0;
  if (result != 0) qWarning("QSocketNotifier: cannot watch socket %d: %s", fd, std::strerror(errno));
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(interval);
  timers_[timerId] = Timer{interval, timerType, object, due, ++serial_};
  byDue_.emplace(due, timerId);
  timersOf_[object].push_back(timerId);
}

void EpollEventDispatcher::dropTimer(std::map<int, Timer>::iterator it) {
  byDue_.erase({it->second.due, it->first});
  const auto owner = timersOf_.find(it->second.object);
  if (owner != timersOf_.end()) {
    std::vector<int>& ids = owner->second;
    ids.erase(std::remove(ids.begin(), ids.end(), it->first), ids.end());
    if (ids.empty()) timersOf_.erase(owner);
  }
  timers_.erase(it);
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
  const auto it = timers_.find(timerId);
  if (it == timers_.end()) return false;
  dropTimer(it);
  return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object) {
  const auto owner = timersOf_.find(object);
  if (owner == timersOf_.end()) return false;
  const std::vector<int> ids = owner->second;
  for (const int id : ids) unregisterTimer(id);
  return true;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> out;
  const auto owner = timersOf_.find(object);
  if (owner == timersOf_.end()) return out;
  for (const int id : owner->second) {
    const Timer& timer = timers_.at(id);
    out.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
  }
  return out;
}

int EpollEventDispatcher::remainingTime(int timerId) {
  const auto it = timers_.find(timerId);
  if (it == timers_.end()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.due - Clock::now()).count();
  return static_cast<int>(std::max<qint64>(0, left));
}

void EpollEventDispatcher::wakeUp() {
  if (woken_.exchange(true)) return;  // one write until the loop has read it
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void EpollEventDispatcher::interrupt() {
  interrupted_ = true;
  wakeUp();
}

int EpollEventDispatcher::waitMs(bool mayWait) const {
  if (!mayWait) return 0;
  // A timer whose handler is running (in a nested loop) is not waited for: it cannot fire meanwhile.
  for (const auto& [due, id] : byDue_) {
    if (timers_.at(id).firing) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<qint64>(left, 0, 24 * 3600 * 1000));
  }
  return -1;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  interrupted_ = false;
  emit awake();
  QCoreApplication::sendPostedEvents();
  const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
  const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
  // A posted event wakes the loop through wakeUp(), so waiting with some queued is never for long.
  const bool mayWait = (flags & QEventLoop::WaitForMoreEvents) && !interrupted_;
  if (mayWait) emit aboutToBlock();
  if (interrupted_) return false;
  int timeout = withTimers ? waitMs(mayWait) : (mayWait ? -1 : 0);
  const int ready = ::epoll_wait(withNotifiers ? epoll_ : wakeOnlyEpoll_, ready_.data(), static_cast<int>(ready_.size()), timeout);
  int handled = 0;
  if (ready > 0) handled += activateNotifiers(ready);
  if (withTimers) handled += fireDueTimers();
  return handled > 0;
}

int EpollEventDispatcher::activateNotifiers(int ready) {
  pending_.clear();
  bool woken = false;
  for (int i = 0; i < ready; ++i) {
    const int fd = ready_[i].data.fd;
    const uint32_t events = ready_[i].events;
    if (fd == wakeFd_) {
      woken = true;
      continue;
    }
    const auto it = watched_.find(fd);
    if (it == watched_.end()) continue;
    QSocketNotifier* const* kinds = it->second.kinds;
    // As with poll(): a hang-up or an error is news for whoever reads or writes.
    if (kinds[QSocketNotifier::Read] && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) pending_.push_back(kinds[QSocketNotifier::Read]);
    if (kinds[QSocketNotifier::Write] && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) pending_.push_back(kinds[QSocketNotifier::Write]);
    if (kinds[QSocketNotifier::Exception] && (events & EPOLLPRI)) pending_.push_back(kinds[QSocketNotifier::Exception]);
  }
  if (woken) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    woken_ = false;
  }
  int activated = 0;
  // A notifier disabled or deleted by an earlier one's handler is cleared from pending_ on its way out.
  for (size_t i = 0; i < pending_.size(); ++i) {
    QSocketNotifier* notifier = pending_[i];
    if (!notifier) continue;
    pending_[i] = nullptr;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
    ++activated;
  }
  pending_.clear();
  return activated;
}

int EpollEventDispatcher::fireDueTimers() {
  const Clock::time_point now = Clock::now();
  // The due ones are taken first: each fires at most once per turn, also one that is due again at once.
  // Qt hands a killed timer's id to the next one started, maybe by an earlier handler of this turn: a
  // timer fires only if it is still the registration that was due.
  std::vector<std::pair<int, quint64>> due;
  for (auto it = byDue_.begin(); it != byDue_.end() && it->first <= now; ++it) {
    due.emplace_back(it->second, timers_.at(it->second).serial);
  }
  int fired = 0;
  for (const auto& [id, serial] : due) {
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.serial != serial || it->second.firing) continue;
    Timer& timer = it->second;
    byDue_.erase({timer.due, id});
    const auto interval = std::chrono::milliseconds(timer.interval);
    timer.due += interval;
    if (timer.due <= now) timer.due = now + interval;  // behind: the missed turns are skipped
    byDue_.emplace(timer.due, id);
    timer.firing = true;
    QTimerEvent event(id);
    QCoreApplication::sendEvent(timer.object, &event);
    ++fired;
    // The handler may have killed the timer, or another may have been started under the same id.
    it = timers_.find(id);
    if (it != timers_.end() && it->second.serial == serial) it->second.firing = false;
  }
  return fired;
}

}  // namespace korventa::server
