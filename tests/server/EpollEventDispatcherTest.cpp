// The server main thread's epoll event loop, run on a thread of its own: timers, socket notifiers and
// waking up from another thread, with Qt's own classes on top as the server uses them.
#include "server/EpollEventDispatcher.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

using korventa::server::EpollEventDispatcher;

namespace {

// Runs `body` on a fresh thread whose event loop is the epoll one; `body` gets that thread's loop to exec.
void onEpollThread(const std::function<void(QEventLoop& loop)>& body) {
  QThread thread;
  thread.setEventDispatcher(new EpollEventDispatcher);
  thread.start();
  auto* context = new QObject;
  context->moveToThread(&thread);
  std::promise<void> done;
  QMetaObject::invokeMethod(context, [&] {
    EXPECT_NE(dynamic_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()), nullptr);
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, [&loop] {
      ADD_FAILURE() << "the loop was not quit in time";
      loop.quit();
    });
    body(loop);
    done.set_value();
  });
  done.get_future().wait();
  QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
  thread.quit();
  thread.wait();
}

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void send() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

TEST(EpollEventDispatcherTest, TimersFireInTheOrderTheyAreDueAndAStoppedOneNever) {
  onEpollThread([](QEventLoop& loop) {
    std::vector<int> fired;
    QTimer stopped;
    stopped.setSingleShot(true);
    QObject::connect(&stopped, &QTimer::timeout, [&] { fired.push_back(-1); });
    stopped.start(15);
    for (const int ms : {60, 20, 40}) QTimer::singleShot(ms, [&fired, ms] { fired.push_back(ms); });
    QTimer periodic;
    int ticks = 0;
    QObject::connect(&periodic, &QTimer::timeout, [&] { ++ticks; });
    periodic.start(5);
    QTimer::singleShot(1, [&] { stopped.stop(); });
    QTimer::singleShot(80, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(fired, (std::vector<int>{20, 40, 60}));
    EXPECT_GE(ticks, 3);  // a periodic timer goes on firing
  });
}

TEST(EpollEventDispatcherTest, ATimerKilledByAnEarlierHandlerOfTheSameTurnDoesNotFireItsSuccessorEarly) {
  onEpollThread([](QEventLoop& loop) {
    // Both due in the same turn: the thread is held past their deadline before the loop runs again.
    QTimer first, second, successor;
    first.setSingleShot(true);
    second.setSingleShot(true);
    successor.setSingleShot(true);
    bool secondFired = false, successorFired = false;
    int secondId = -1;
    QObject::connect(&first, &QTimer::timeout, [&] {
      second.stop();
      successor.start(10000);  // Qt hands it the id `second` just gave back
    });
    QObject::connect(&second, &QTimer::timeout, [&] { secondFired = true; });
    QObject::connect(&successor, &QTimer::timeout, [&] { successorFired = true; });
    first.start(5);
    second.start(5);
    secondId = second.timerId();
    QThread::msleep(20);
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(secondFired);
    EXPECT_FALSE(successorFired) << "the successor took id " << successor.timerId() << ", the stopped one had " << secondId;
    EXPECT_TRUE(successor.isActive());
    EXPECT_GT(successor.remainingTime(), 9000);
  });
}

TEST(EpollEventDispatcherTest, NotifiersFireForTheirSocketOnlyWhileEnabledAndNotAfterAnotherHandlerDeletedThem) {
  onEpollThread([](QEventLoop& loop) {
    SocketPair a, b, c, quiet;
    int readsA = 0;
    QSocketNotifier notA(a.fds[0], QSocketNotifier::Read);
    QSocketNotifier notQuiet(quiet.fds[0], QSocketNotifier::Read);
    bool quietFired = false;
    QObject::connect(&notQuiet, &QSocketNotifier::activated, [&] { quietFired = true; });
    QObject::connect(&notA, &QSocketNotifier::activated, [&] {
      char c;
      while (::read(a.fds[0], &c, 1) == 1) ++readsA;
      notA.setEnabled(false);  // the next byte must not wake it
      a.send();
      QTimer::singleShot(50, &loop, &QEventLoop::quit);
    });
    a.send();
    loop.exec();
    EXPECT_EQ(readsA, 1);
    EXPECT_FALSE(quietFired);

    // Two sockets ready in the same turn, each handler deleting the other notifier: only one runs.
    auto first = std::make_unique<QSocketNotifier>(b.fds[0], QSocketNotifier::Read);
    auto second = std::make_unique<QSocketNotifier>(c.fds[0], QSocketNotifier::Read);
    int handlers = 0;
    char byte;
    QObject::connect(first.get(), &QSocketNotifier::activated, [&] {
      ++handlers;
      EXPECT_EQ(::read(b.fds[0], &byte, 1), 1);
      second.reset();
    });
    QObject::connect(second.get(), &QSocketNotifier::activated, [&] {
      ++handlers;
      EXPECT_EQ(::read(c.fds[0], &byte, 1), 1);
      first.reset();
    });
    b.send();
    c.send();
    QThread::msleep(5);  // both are readable before the loop looks
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(handlers, 1);
    EXPECT_FALSE(quietFired);
  });
}

TEST(EpollEventDispatcherTest, AnEventPostedFromAnotherThreadWakesALoopWaitingWithNothingToDo) {
  QThread thread;
  thread.setEventDispatcher(new EpollEventDispatcher);
  thread.start();
  auto* context = new QObject;
  context->moveToThread(&thread);
  for (int i = 0; i < 20; ++i) {
    QThread::msleep(2);  // the loop is waiting in epoll by now, without a timer to wake it
    std::promise<void> ran;
    QMetaObject::invokeMethod(context, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready) << "post " << i;
  }
  QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
  thread.quit();
  EXPECT_TRUE(thread.wait(2000));
}

}  // namespace
