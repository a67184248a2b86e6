#pragma once
// Connections that are still opening (their TLS handshake, or the head of their first request, not yet
// complete), in the order they began. There is room for a bounded number in total and from one client
// address; a new connection that finds no room pushes out the oldest one still opening (of its own
// address first), so connections that never finish cannot hold the door shut. Each entry keeps the time
// it began (milliseconds on any monotonic clock), so the oldest ones are also the first to time out.

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <list>
#include <optional>

namespace korventa::server {

class OpeningQueue {
 public:
  OpeningQueue(int maxTotal, int maxPerAddress);

  // Adds the connection `id` from `address`, begun at `now`; returns the connections to drop to make
  // room, oldest first.
  QList<quintptr> admit(quintptr id, const QString& address, qint64 now = 0);
  // Takes out and returns the connections begun at or before `cutoff`, oldest first.
  QList<quintptr> takeBegunBy(qint64 cutoff);
  // When the oldest connection began; empty when there is none.
  std::optional<qint64> oldestBegan() const;
  // The connection finished opening, failed or was dropped.
  void remove(quintptr id);

  int size() const { return static_cast<int>(order_.size()); }
  int fromAddress(const QString& address) const;

 private:
  struct Entry {
    quintptr id;
    QString address;
    qint64 began;
  };
  std::list<Entry> order_;                             // oldest first
  QHash<quintptr, std::list<Entry>::iterator> byId_;
  QHash<QString, std::deque<quintptr>> byAddress_;     // oldest first
  int maxTotal_;
  int maxPerAddress_;
};

}  // namespace korventa::server
