#pragma once
// The TLS handshakes the front door has started and not finished, in the order they began. There is
// room for a bounded number in total and from one client address; a new connection that finds no room
// pushes out the oldest unfinished handshake (of its own address first), so connections that never
// finish their handshake cannot hold the door shut.

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <list>

namespace korventa::server {

class HandshakeQueue {
 public:
  HandshakeQueue(int maxTotal, int maxPerAddress);

  // Adds the handshake `id` from `address`; returns the handshakes to drop to make room, oldest first.
  QList<quintptr> admit(quintptr id, const QString& address);
  // The handshake finished, failed or was dropped.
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
