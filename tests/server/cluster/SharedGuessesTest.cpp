// The wrong-code counts kept in a real PostgreSQL: the waits and locks of the in-memory limiter, a
// guess that two connections try at the same moment spent by one of them only, a right guess given
// back, and old rows removed.
#include "server/cluster/SharedGuesses.h"
#include "server/store/Database.h"
#include "tests/server/store/TestDatabases.h"
#include "tests/support/EventLoop.h"

#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace korventa::test {
namespace {

using namespace std::chrono_literals;
using server::GuessLimits;
using server::SharedGuesses;

GuessLimits noWaits() {
  GuessLimits l;
  l.freeFailures = 1000;
  return l;
}

class SharedGuessesTest : public FreshPostgresTest {
 protected:
  void SetUp() override {
    FreshPostgresTest::SetUp();
    if (HasFatalFailure()) return;
    QString error;
    guesses = openOne(&error);
    ASSERT_TRUE(guesses) << error.toStdString();
  }

  std::unique_ptr<SharedGuesses> openOne(QString* error) const {
    auto db = server::Database::open(location, error);
    return db ? SharedGuesses::open(std::move(db), error) : nullptr;
  }

  int rows() const {
    QString error;
    auto db = server::Database::open(location, &error);
    QSqlQuery query(db->connection());
    return query.exec("SELECT count(*) FROM cluster_guesses") && query.next() ? query.value(0).toInt() : -1;
  }

  std::unique_ptr<SharedGuesses> guesses;
};

TEST_F(SharedGuessesTest, TheWaitDoublesAfterTheFreeGuessesAndEndsOnTime) {
  GuessLimits l;
  l.freeFailures = 2;
  l.firstDelay = 400ms;
  l.maxDelay = 800ms;
  for (int i = 0; i < 3; ++i) {
    const auto spent = guesses->spend("address", "192.0.2.1", l);
    ASSERT_TRUE(spent.answered);
    EXPECT_EQ(spent.waitMs, 0) << "guess " << i + 1;
    EXPECT_FALSE(spent.lockedNow);
  }
  // Three failures, one beyond the free ones: 400 ms until the next try.
  auto held = guesses->spend("address", "192.0.2.1", l);
  EXPECT_GT(held.waitMs, 0);
  EXPECT_LE(held.waitMs, 400);
  // Another source and another scope are not held back.
  EXPECT_EQ(guesses->spend("address", "192.0.2.2", l).waitMs, 0);
  EXPECT_EQ(guesses->spend("account", "192.0.2.1", l).waitMs, 0);

  pumpFor(std::chrono::milliseconds(held.waitMs + 20));
  EXPECT_EQ(guesses->spend("address", "192.0.2.1", l).waitMs, 0);
  held = guesses->spend("address", "192.0.2.1", l);
  EXPECT_GT(held.waitMs, 400);  // doubled
  EXPECT_LE(held.waitMs, 800);
}

TEST_F(SharedGuessesTest, TooManyWithinTheWindowLockUntilTheLockoutEnds) {
  GuessLimits l = noWaits();
  l.maxFailures = 3;
  l.lockout = 600ms;
  EXPECT_FALSE(guesses->spend("account", "erika", l).lockedNow);
  EXPECT_FALSE(guesses->spend("account", "erika", l).lockedNow);
  const auto third = guesses->spend("account", "erika", l);
  EXPECT_EQ(third.waitMs, 0);
  EXPECT_TRUE(third.lockedNow);
  const auto locked = guesses->spend("account", "erika", l);
  EXPECT_GT(locked.waitMs, 0);
  EXPECT_LE(locked.waitMs, 600);
  EXPECT_TRUE(locked.token.isEmpty());

  pumpFor(std::chrono::milliseconds(locked.waitMs + 20));
  // The lock cleared the window's count: three more before the next lock.
  EXPECT_FALSE(guesses->spend("account", "erika", l).lockedNow);
  EXPECT_FALSE(guesses->spend("account", "erika", l).lockedNow);
  EXPECT_TRUE(guesses->spend("account", "erika", l).lockedNow);
}

TEST_F(SharedGuessesTest, ARightGuessIsGivenBackUnlessAnotherCameInBetween) {
  GuessLimits l = noWaits();
  l.maxFailures = 2;
  ASSERT_FALSE(guesses->spend("address", "198.51.100.7", l).lockedNow);
  // The second would lock; it was right, so it is given back and the source is as before.
  const auto right = guesses->spend("address", "198.51.100.7", l);
  ASSERT_TRUE(right.lockedNow);
  guesses->refund("address", "198.51.100.7", right.token);
  const auto wrong = guesses->spend("address", "198.51.100.7", l);
  EXPECT_EQ(wrong.waitMs, 0);
  EXPECT_TRUE(wrong.lockedNow);

  // A refund that comes after another guess of the source is not made: that guess stays counted.
  l.maxFailures = 3;
  const auto first = guesses->spend("address", "198.51.100.8", l);
  ASSERT_FALSE(guesses->spend("address", "198.51.100.8", l).lockedNow);
  guesses->refund("address", "198.51.100.8", first.token);
  EXPECT_TRUE(guesses->spend("address", "198.51.100.8", l).lockedNow);
}

TEST_F(SharedGuessesTest, TwoConnectionsAtOnceNeverBothSpendTheLastGuess) {
  GuessLimits l;
  l.freeFailures = 0;  // the first failure makes the source wait
  l.firstDelay = 60s;
  constexpr int kRounds = 20;
  std::atomic<int> spent[kRounds] = {};
  std::atomic<int> answered{0};
  std::barrier start(2);
  const auto guessFromOwnConnection = [&] {
    QString error;
    auto own = openOne(&error);
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      const auto result = own ? own->spend("address", QStringLiteral("203.0.113.%1").arg(round), l)
                              : SharedGuesses::Spent{};
      if (result.answered) ++answered;
      if (result.answered && result.waitMs == 0) ++spent[round];
    }
  };
  std::thread a(guessFromOwnConnection);
  std::thread b(guessFromOwnConnection);
  a.join();
  b.join();
  EXPECT_EQ(answered.load(), 2 * kRounds);
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(spent[round].load(), 1) << "round " << round;
}

TEST_F(SharedGuessesTest, RowsNoWindowOrLockNeedsAreRemoved) {
  GuessLimits brief = noWaits();
  brief.delayWindow = brief.window = brief.slowWindow = 100ms;
  brief.lockout = brief.slowLockout = 0ms;
  GuessLimits locking = brief;
  locking.maxFailures = 1;
  locking.lockout = 60s;
  ASSERT_TRUE(guesses->spend("address", "192.0.2.10", brief).answered);
  ASSERT_TRUE(guesses->spend("address", "192.0.2.11", locking).lockedNow);
  ASSERT_EQ(rows(), 2);
  pumpFor(150ms);
  guesses->expire(brief);
  EXPECT_EQ(rows(), 1);  // the locked one stays
  EXPECT_GT(guesses->spend("address", "192.0.2.11", locking).waitMs, 0);
}

}  // namespace
}  // namespace korventa::test
