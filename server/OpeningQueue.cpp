/*
 * Tracks opening connections in three structures that change together: a list in order of arrival,
 * an index from id to list position, and the ids per address. admit() evicts through remove()
 * before it inserts, so both limits hold on return. takeBegunBy() stops at the first newer entry,
 * which relies on callers passing times that never go back.
 */
#include "server/OpeningQueue.h"

#include <algorithm>

namespace korventa::server {

OpeningQueue::OpeningQueue(int maxTotal, int maxPerAddress)
    : maxTotal_(std::max(1, maxTotal)), maxPerAddress_(std::max(1, maxPerAddress)) {}

int OpeningQueue::fromAddress(const QString& address) const {
  const auto it = byAddress_.constFind(address);
  return it == byAddress_.constEnd() ? 0 : static_cast<int>(it->size());
}

QList<quintptr> OpeningQueue::admit(quintptr id, const QString& address, qint64 now) {
  QList<quintptr> dropped;
  // A known id keeps its place and its first time, and nothing is dropped for it.
  if (byId_.contains(id)) return dropped;
  while (fromAddress(address) >= maxPerAddress_) {
    const quintptr oldest = byAddress_.value(address).front();
    remove(oldest);
    dropped.append(oldest);
  }
  while (size() >= maxTotal_) {
    const quintptr oldest = order_.front().id;
    remove(oldest);
    dropped.append(oldest);
  }
  order_.push_back({id, address, now});
  byId_.insert(id, std::prev(order_.end()));
  byAddress_[address].push_back(id);
  return dropped;
}

QList<quintptr> OpeningQueue::takeBegunBy(qint64 cutoff) {
  QList<quintptr> taken;
  while (!order_.empty() && order_.front().began <= cutoff) {
    taken.append(order_.front().id);
    remove(order_.front().id);
  }
  return taken;
}

std::optional<qint64> OpeningQueue::oldestBegan() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().began;
}

void OpeningQueue::remove(quintptr id) {
  const auto it = byId_.find(id);
  if (it == byId_.end()) return;
  // Copied, because erasing the list entry destroys the address that the last lookup needs.
  const QString address = (*it)->address;
  order_.erase(*it);
  byId_.erase(it);
  auto ids = byAddress_.find(address);
  if (ids == byAddress_.end()) return;
  if (const auto at = std::find(ids->begin(), ids->end(), id); at != ids->end()) ids->erase(at);
  if (ids->empty()) byAddress_.erase(ids);
}

}  // namespace korventa::server
