#pragma once
// Which of the desktop's displays the stream shows, and the two data-channel messages about it:
// the agent's announcement {"kind":"displays","displays":[{id,name,x,y,width,height,primary}],"current"}
// and the supporter's choice {"kind":"selectDisplay","id": <a display's id> | "all"}.
//
// A display's id is its name as the system lists it (the RandR monitor name on X11), or "display-<n>"
// (its place in the list, from 1) when it has no name or shares it with an earlier one. "all" shows
// the bounding box of every display side by side. The first display is shown until the supporter
// chooses another; when the shown display disappears, the first one is shown again.

#include "platform/ScreenCapture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace korventa {

class DisplaySelection {
 public:
  static const QString allId;            // "all"
  static const QString announcementKind;  // "displays"
  static const QString selectKind;        // "selectDisplay"
  static constexpr qsizetype maxSelectMessageBytes = 1024;
  static constexpr qsizetype maxIdLength = 256;

  // The id a supporter's "selectDisplay" message asks for; nullopt for anything that is not one (wrong
  // kind, id missing, not a string, empty or longer than maxIdLength). Whether the id exists is left to
  // select().
  static std::optional<QString> decodeSelect(const QJsonObject& message);

  // Replaces the list. Returns true when what is shown changed: the shown display was removed (the first
  // one is shown instead), moved or resized, or "all" covers another area. An empty list is ignored.
  bool setDisplays(const std::vector<CaptureDisplay>& displays);
  // Shows the display with `id`, or all of them; false (and nothing changes) for an unknown id.
  bool select(const QString& id);

  const std::vector<CaptureDisplay>& displays() const { return displays_; }
  // The shown display's id, or "all"; empty before the first list.
  const QString& current() const { return current_; }
  // The area to capture: the shown display, or the bounding box of all; nullopt before the first list.
  std::optional<CaptureDisplay> shownArea() const;
  // {"kind":"displays","displays":[...],"current":...}.
  QJsonObject announcement() const;

 private:
  QString idAt(std::size_t index) const;
  std::optional<std::size_t> indexOf(const QString& id) const;

  std::vector<CaptureDisplay> displays_;
  QString current_;
};

}  // namespace korventa
