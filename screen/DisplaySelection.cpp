/*
 * Keeps the choice as an id string and derives ids from the current list whenever they are needed,
 * so a named display stays chosen when the list is replaced in another order. setDisplays() has to
 * deliver a list before select() can succeed. After either call, shownArea() and announcement()
 * compute their results from the stored list and id.
 */
#include "screen/DisplaySelection.h"

#include <QJsonArray>

#include <algorithm>

namespace korventa {

const QString DisplaySelection::allId = QStringLiteral("all");
const QString DisplaySelection::announcementKind = QStringLiteral("displays");
const QString DisplaySelection::selectKind = QStringLiteral("selectDisplay");

std::optional<QString> DisplaySelection::decodeSelect(const QJsonObject& message) {
  // toString() yields an empty string for a missing or non-string kind, so such messages fail this
  // comparison too.
  if (message.value(QLatin1String("kind")).toString() != selectKind) return std::nullopt;
  const QJsonValue id = message.value(QLatin1String("id"));
  if (!id.isString()) return std::nullopt;
  const QString text = id.toString();
  if (text.isEmpty() || text.size() > maxIdLength) return std::nullopt;
  return text;
}

// The index must be below displays_.size(). Names "A", "A", "" give "A", "display-2", "display-3";
// a display really named "all" also gets a numbered id, since that word selects the whole desktop.
QString DisplaySelection::idAt(std::size_t index) const {
  const QString& name = displays_[index].name;
  const bool takenEarlier = std::any_of(displays_.begin(), displays_.begin() + static_cast<std::ptrdiff_t>(index),
                                        [&](const CaptureDisplay& earlier) { return earlier.name == name; });
  if (name.isEmpty() || name == allId || takenEarlier) return QStringLiteral("display-%1").arg(index + 1);
  return name;
}

std::optional<std::size_t> DisplaySelection::indexOf(const QString& id) const {
  for (std::size_t i = 0; i < displays_.size(); ++i) {
    if (idAt(i) == id) return i;
  }
  return std::nullopt;
}

bool DisplaySelection::setDisplays(const std::vector<CaptureDisplay>& displays) {
  if (displays.empty()) return false;
  // Taken before the list is replaced, for the comparison at the end; on the first list it is
  // nullopt, so the result is true.
  const std::optional<CaptureDisplay> before = shownArea();
  displays_ = displays;
  if (current_ != allId && !indexOf(current_)) current_ = idAt(0);
  return shownArea() != before;
}

bool DisplaySelection::select(const QString& id) {
  if (displays_.empty() || (id != allId && !indexOf(id))) return false;
  current_ = id;
  return true;
}

std::optional<CaptureDisplay> DisplaySelection::shownArea() const {
  if (displays_.empty()) return std::nullopt;
  if (current_ != allId) {
    CaptureDisplay shown = displays_[indexOf(current_).value_or(0)];
    return shown;
  }
  CaptureDisplay box = displays_.front();
  int right = box.x + box.width;
  int bottom = box.y + box.height;
  // right and bottom stay absolute edges until the loop ends, because box.x and box.y may still
  // move. 1920x1080 at (0,0) plus 1280x1024 at (-1280,0) gives x = -1280, width 3200, height 1080.
  for (const CaptureDisplay& display : displays_) {
    box.x = std::min(box.x, display.x);
    box.y = std::min(box.y, display.y);
    right = std::max(right, display.x + display.width);
    bottom = std::max(bottom, display.y + display.height);
  }
  box.name = allId;
  box.width = right - box.x;
  box.height = bottom - box.y;
  box.primary = false;
  return box;
}

QJsonObject DisplaySelection::announcement() const {
  QJsonArray list;
  for (std::size_t i = 0; i < displays_.size(); ++i) {
    const CaptureDisplay& display = displays_[i];
    list.append(QJsonObject{{QStringLiteral("id"), idAt(i)},
                            {QStringLiteral("name"), display.name},
                            {QStringLiteral("x"), display.x},
                            {QStringLiteral("y"), display.y},
                            {QStringLiteral("width"), display.width},
                            {QStringLiteral("height"), display.height},
                            {QStringLiteral("primary"), display.primary}});
  }
  return QJsonObject{{QStringLiteral("kind"), announcementKind},
                     {QStringLiteral("displays"), list},
                     {QStringLiteral("current"), current_}};
}

}  // namespace korventa
