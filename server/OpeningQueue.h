#pragma once
// Connections that are still opening (their TLS handshake, or the head of their first request, not yet
// complete), in the order they began. There is room for a bounded number in total and from one client
// address; a new connection that finds no room pushes out the oldest one still opening (of its own
// address first), so connections that never finish cannot hold the door shut.

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <list>

namespace korventa::server {

class OpeningQueue {
 public:
  OpeningQueue(int maxTotal, int maxPerAddress);

  // Adds the connection `id` from `address`; returns the connections to drop to make room, oldest first.
  QList<quintptr> admit(quintptr id, const QString& address);
  // The connection finished opening, failed or was dropped.
  void remove(quintptr id);

  int size() const { return static_cast<int>(order_.size()); }
  int fromAddress(const QString& address) const;

 private:
  struct Entry {
    quintptr id;
    QString address;
  };
  std::list<Entry> order_;                             // oldest first
  QHash<quintptr, std::list<Entry>::iterator> byId_;
  QHash<QString, std::deque<quintptr>> byAddress_;     // oldest first
  int maxTotal_;
  int maxPerAddress_;
};

}  // namespace korventa::server
