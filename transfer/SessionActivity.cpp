/*
 * Appends transfers at the end, drops the oldest beyond maxKept, and emits entriesChanged() once
 * the list is in its new state.
 */
#include "transfer/SessionActivity.h"

#include <QVariantMap>

namespace korventa {

void SessionActivity::clear() {
  // Clearing an empty list emits nothing.
  if (entries_.isEmpty()) return;
  entries_.clear();
  emit entriesChanged();
}

void SessionActivity::add(const QString& what, const QString& name, qint64 size) {
  entries_.append(QVariantMap{{QStringLiteral("what"), what}, {QStringLiteral("name"), name}, {QStringLiteral("size"), size}});
  while (entries_.size() > maxKept) entries_.removeFirst();
  emit entriesChanged();
}

}  // namespace korventa
