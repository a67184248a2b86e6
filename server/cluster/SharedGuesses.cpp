/*
 * Counts wrong codes per scope and source in PostgreSQL, with the waiting rules held in SQL
 * functions so that one statement both checks and counts. spend() runs that statement, and when no
 * row comes back it asks waitOf() how long the source must wait. A spent guess leaves its token
 * and the counts from before it in the row, and refund() puts those back while the token still
 * matches. The limits are not stored, so callers pass the same ones for a scope each time. Old
 * rows go through expire(), which expireEvery() puts on a timer.
 */
#include "server/cluster/SharedGuesses.h"

#include "server/Secrets.h"
#include "server/ServerLog.h"
#include "server/store/SchemaMigrations.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace korventa::server {
namespace {

// The counting of GuessLimiter and FailureLimiter in SQL, so that one statement can check and count a
// guess atomically. Times are milliseconds of the database's clock.
std::vector<Migration> guessMigrations() {
  // With 3 free failures and a first delay of 1000 ms, the 4th failure inside the delay window
  // gives steps = 1 and a wait of 1000 ms counted from that failure, the 5th gives 2000 ms and the
  // 6th 4000 ms, until max_delay caps it. The shift stops at 40, since an unbounded one would run
  // out of the BIGINT's bits. With max_failures = 5, four kept failures and a new one empty the
  // window's list and set its lock to now plus the lockout, so that window counts from zero once
  // the lock ends.
  return {Migration{1, QStringLiteral("wrong codes per source"), [](SqlDialect) {
    return QStringList{
        QStringLiteral("CREATE TABLE cluster_guesses (scope TEXT NOT NULL, source TEXT NOT NULL, "
                       "recent BIGINT[] NOT NULL, fast BIGINT[] NOT NULL, slow BIGINT[] NOT NULL, "
                       "fast_until BIGINT NOT NULL, slow_until BIGINT NOT NULL, seen BIGINT NOT NULL, "
                       "spent TEXT NOT NULL, before_recent BIGINT[] NOT NULL, before_fast BIGINT[] NOT NULL, "
                       "before_slow BIGINT[] NOT NULL, before_fast_until BIGINT NOT NULL, "
                       "before_slow_until BIGINT NOT NULL, PRIMARY KEY (scope, source))"),
        QStringLiteral("CREATE INDEX cluster_guesses_by_seen ON cluster_guesses (seen)"),
        QStringLiteral("CREATE FUNCTION korventa_now_ms() RETURNS BIGINT LANGUAGE sql STABLE AS "
                       "$$ SELECT CAST(EXTRACT(EPOCH FROM statement_timestamp()) * 1000 AS BIGINT) $$"),
        // The failure times still inside a window that began after `after`.
        QStringLiteral("CREATE FUNCTION korventa_kept(times BIGINT[], after BIGINT) RETURNS BIGINT[] "
                       "LANGUAGE sql IMMUTABLE AS $$ SELECT coalesce(array_agg(t ORDER BY t), '{}') "
                       "FROM unnest(times) AS t WHERE t > after $$"),
        // Until the next guess: the longest of the two locks and of the wait that doubles with each
        // failure beyond the free ones.
        QStringLiteral("CREATE FUNCTION korventa_guess_wait(recent BIGINT[], fast_until BIGINT, slow_until BIGINT, "
                       "now_ms BIGINT, delay_window BIGINT, free_failures BIGINT, first_delay BIGINT, max_delay BIGINT) "
                       "RETURNS BIGINT LANGUAGE sql IMMUTABLE AS $$ SELECT greatest(0, fast_until - now_ms, "
                       "slow_until - now_ms, CASE WHEN steps <= 0 THEN 0 ELSE last_at + least(max_delay, "
                       "first_delay * (CAST(1 AS BIGINT) << CAST(least(steps - 1, 40) AS INT))) - now_ms END) "
                       "FROM (SELECT cardinality(korventa_kept(recent, now_ms - delay_window)) - free_failures AS steps, "
                       "coalesce((SELECT max(t) FROM unnest(recent) AS t), 0) AS last_at) AS s $$"),
        // One window's failures after one more: none when it reaches the limit (its lock takes over) …
        QStringLiteral("CREATE FUNCTION korventa_counted(times BIGINT[], now_ms BIGINT, win BIGINT, max_failures BIGINT) "
                       "RETURNS BIGINT[] LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN cardinality(k) + 1 >= "
                       "max_failures THEN CAST('{}' AS BIGINT[]) ELSE k || now_ms END "
                       "FROM (SELECT korventa_kept(times, now_ms - win) AS k) AS s $$"),
        // … and its lock.
        QStringLiteral("CREATE FUNCTION korventa_locked_until(times BIGINT[], locked_until BIGINT, now_ms BIGINT, "
                       "win BIGINT, max_failures BIGINT, lockout BIGINT) RETURNS BIGINT LANGUAGE sql IMMUTABLE AS "
                       "$$ SELECT CASE WHEN cardinality(korventa_kept(times, now_ms - win)) + 1 >= max_failures "
                       "THEN greatest(locked_until, now_ms + lockout) ELSE locked_until END $$"),
    };
  }}};
}

// Counts the guess unless the source has to wait; a row back means it was spent.
constexpr char kSpend[] =
    "INSERT INTO cluster_guesses AS g (scope, source, recent, fast, slow, fast_until, slow_until, seen, spent, "
    "before_recent, before_fast, before_slow, before_fast_until, before_slow_until) "
    "SELECT :scope, :source, ARRAY[n], korventa_counted('{}', n, :win, :max), korventa_counted('{}', n, :swin, :smax), "
    "korventa_locked_until('{}', 0, n, :win, :max, :lock), korventa_locked_until('{}', 0, n, :swin, :smax, :slock), "
    "n, :token, '{}', '{}', '{}', 0, 0 FROM (SELECT korventa_now_ms() AS n) AS clock "
    "ON CONFLICT (scope, source) DO UPDATE SET "
    "recent = korventa_kept(g.recent, excluded.seen - :dwin) || excluded.seen, "
    "fast = korventa_counted(g.fast, excluded.seen, :win, :max), "
    "slow = korventa_counted(g.slow, excluded.seen, :swin, :smax), "
    "fast_until = korventa_locked_until(g.fast, g.fast_until, excluded.seen, :win, :max, :lock), "
    "slow_until = korventa_locked_until(g.slow, g.slow_until, excluded.seen, :swin, :smax, :slock), "
    "seen = excluded.seen, spent = excluded.spent, before_recent = g.recent, before_fast = g.fast, "
    "before_slow = g.slow, before_fast_until = g.fast_until, before_slow_until = g.slow_until "
    "WHERE korventa_guess_wait(g.recent, g.fast_until, g.slow_until, excluded.seen, :dwin, :free, :first, :maxdelay) <= 0 "
    "RETURNING fast_until, slow_until, seen";

// Uses the same wait function as the WHERE of kSpend, so the wait reported follows the rule that
// refused the guess. It changes nothing in the row.
constexpr char kWait[] =
    "SELECT korventa_guess_wait(recent, fast_until, slow_until, korventa_now_ms(), :dwin, :free, :first, :maxdelay) "
    "FROM cluster_guesses WHERE scope = :scope AND source = :source";

// Goes back one guess only: the next spent guess overwrites both the token and the before_
// columns, after which an older token matches no row. `seen` keeps the refunded guess's time,
// which merely lets the row live longer before expire().
constexpr char kRefund[] =
    "UPDATE cluster_guesses SET recent = before_recent, fast = before_fast, slow = before_slow, "
    "fast_until = before_fast_until, slow_until = before_slow_until, spent = '' "
    "WHERE scope = :scope AND source = :source AND spent = :token";

// Binds the placeholders that kSpend and kWait share; both texts must keep these names. The
// durations go in as milliseconds, the unit of the database times they are compared with.
void bindLimits(QSqlQuery& query, const GuessLimits& l) {
  query.bindValue(":dwin", static_cast<qint64>(l.delayWindow.count()));
  query.bindValue(":free", l.freeFailures);
  query.bindValue(":first", static_cast<qint64>(l.firstDelay.count()));
  query.bindValue(":maxdelay", static_cast<qint64>(l.maxDelay.count()));
}

}  // namespace

// The statements are built on db_'s connection, so db_ has to stay declared before them: it is
// then constructed first and destroyed last.
SharedGuesses::SharedGuesses(std::unique_ptr<Database> db)
    : db_(std::move(db)),
      spend_(db_->connection(), QLatin1String(kSpend)),
      wait_(db_->connection(), QLatin1String(kWait)),
      refund_(db_->connection(), QLatin1String(kRefund)) {}

// The arrays and functions of the schema exist only in PostgreSQL, hence the dialect check before
// any migration runs. `error` is written without a null check, so it must point to a string. No
// timer starts here; that takes expireEvery().
std::unique_ptr<SharedGuesses> SharedGuesses::open(std::unique_ptr<Database> db, QString* error) {
  if (!db || db->dialect() != SqlDialect::postgresql) {
    *error = QStringLiteral("shared wrong-code counts need PostgreSQL");
    return nullptr;
  }
  const MigrationResult migrated = applyMigrations(db->connection(), QStringLiteral("guesses"), guessMigrations());
  if (!migrated.ok) {
    *error = migrated.error;
    return nullptr;
  }
  return std::unique_ptr<SharedGuesses>(new SharedGuesses(std::move(db)));
}

// Three outcomes: a token means the guess was counted, waitMs > 0 means it was refused and nothing
// was written, and answered = false means there is no usable answer from the database.
SharedGuesses::Spent SharedGuesses::spend(const QString& scope, const QString& source, const GuessLimits& limits) {
  // A source whose wait ended between the two statements tries once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Spent out;
    out.token = randomToken(8);
    QSqlQuery* statement = spend_.query();
    if (!statement) {
      qCWarning(lcServer) << "cluster: cannot prepare counting a guess:" << spend_.error();
      return {};
    }
    QSqlQuery& query = *statement;
    query.bindValue(":scope", scope);
    query.bindValue(":source", source);
    query.bindValue(":token", out.token);
    query.bindValue(":win", static_cast<qint64>(limits.window.count()));
    // A limit below 1 is taken as 1, which locks on the first guess: 0 kept failures + 1 >= 1.
    query.bindValue(":max", std::max(1, limits.maxFailures));
    query.bindValue(":lock", static_cast<qint64>(limits.lockout.count()));
    query.bindValue(":swin", static_cast<qint64>(limits.slowWindow.count()));
    query.bindValue(":smax", std::max(1, limits.maxSlowFailures));
    query.bindValue(":slock", static_cast<qint64>(limits.slowLockout.count()));
    bindLimits(query, limits);
    if (!spend_.exec("cluster: counting a guess")) return {};
    out.answered = true;
    // A row comes back when the source was new or its wait was over; a false WHERE in the update
    // returns none.
    if (query.next()) {
      const qint64 seen = query.value(2).toLongLong();
      // A lock still running would have refused the guess, so one that ends after `seen` was set
      // by this very guess. With seen = 100000 and a lockout of 60000, fast_until comes back as
      // 160000.
      out.lockedNow = query.value(0).toLongLong() > seen || query.value(1).toLongLong() > seen;
      query.finish();
      return out;
    }
    query.finish();
    // This token was never written to the row; cleared, it makes a later refund() return at once.
    out.token.clear();
    out.waitMs = waitOf(scope, source, limits);
    // A failed read leaves the wait unknown, so the result goes back as unanswered, although the
    // counting statement itself ran.
    if (out.waitMs < 0) return {};
    if (out.waitMs > 0) return out;
  }
  // Both attempts were refused and both times the wait had ended by the time it was read; the
  // caller gets this as unanswered.
  return {};
}

// Returns -1 on failure, to keep it apart from 0, "may try now". A source without a row has no
// failures and also gives 0; the SQL itself never yields a negative wait.
qint64 SharedGuesses::waitOf(const QString& scope, const QString& source, const GuessLimits& limits) {
  QSqlQuery* query = wait_.query();
  if (!query) return -1;
  query->bindValue(":scope", scope);
  query->bindValue(":source", source);
  bindLimits(*query, limits);
  if (!wait_.exec("cluster: reading a guess's wait")) return -1;
  const qint64 wait = query->next() ? query->value(0).toLongLong() : 0;
  query->finish();
  return wait;
}

// When the statement cannot be prepared or fails, the guess stays counted as wrong; the caller is
// not told.
void SharedGuesses::refund(const QString& scope, const QString& source, const QString& token) {
  if (token.isEmpty()) return;
  QSqlQuery* query = refund_.query();
  if (!query) return;
  query->bindValue(":scope", scope);
  query->bindValue(":source", source);
  query->bindValue(":token", token);
  refund_.exec("cluster: giving a right guess back");
}

// A row goes only when its last guess is older than the longest of the three windows and both
// locks are over. With windows of 1, 10 and 60 minutes that takes more than 60 quiet minutes.
// Limits shorter than those given to spend() would delete failures that still count.
void SharedGuesses::expire(const GuessLimits& longest) {
  const qint64 keep = std::max({longest.delayWindow.count(), longest.window.count(), longest.slowWindow.count()});
  QSqlQuery query(db_->connection());
  query.prepare(QStringLiteral("DELETE FROM cluster_guesses WHERE seen < korventa_now_ms() - ? "
                               "AND fast_until < korventa_now_ms() AND slow_until < korventa_now_ms()"));
  query.addBindValue(static_cast<qint64>(keep));
  if (!query.exec()) qCWarning(lcServer) << "cluster: removing old wrong codes failed:" << query.lastError().text().trimmed();
}

void SharedGuesses::expireEvery(std::chrono::milliseconds interval, const GuessLimits& longest) {
  // Drops the connection of an earlier call; without this, a second call would run expire() twice
  // per tick.
  QObject::disconnect(&expiry_, nullptr, nullptr, nullptr);
  // `longest` is copied into the lambda because the caller's reference may be gone when the timer
  // fires. The first removal comes after one interval, not at once.
  QObject::connect(&expiry_, &QTimer::timeout, &expiry_, [this, longest] { expire(longest); });
  expiry_.start(interval);
}

}  // namespace korventa::server
