#pragma once
// The streams of a desktop portal session and the displays they are to the supporter.
//
// Each stream of the portal's Start answer is one monitor the person shared in the desktop's dialog.
// They are kept in display order, left to right and then top to bottom by their position in the
// desktop's layout (the portal lists them in an order of its own: GNOME 43 gave the right monitor
// first). The portal names no monitor (GNOME 43 gives size, position, source_type and an id "0", "1"),
// so the displays are called "Monitor 1", "Monitor 2", … in that order. A session of one stream is one
// display named "portal", as before the person could share several.
//
// Pointer positions of the supporter are in the shown area: one stream, or the bounding box of all of
// them side by side. pointerTarget() finds the stream a position lands on and the position in that
// stream's own coordinates, which is what the portal's absolute motion takes.

#include "platform/ScreenCapture.h"

#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace korventa {

struct PortalStream {
  std::uint32_t node = 0;  // the PipeWire node to connect to
  QSize size;              // logical size of the shared monitor
  QPoint position;         // its place in the desktop's layout

  bool operator==(const PortalStream&) const = default;
};

namespace portalstreams {

inline const QString singleDisplayName = QStringLiteral("portal");

// Streams the portal gave no position (KDE 5.27 gives none), placed side by side in the portal's order, tops
// aligned: the agent's own layout, so that they neither overlap in the picture of all nor in pointer
// targets. Each stream's own coordinates are unchanged.
std::vector<PortalStream> placedSideBySide(std::vector<PortalStream> streams);

// `streams` in display order (a stable sort: equal positions keep the portal's order).
std::vector<PortalStream> inDisplayOrder(std::vector<PortalStream> streams);

// The displays of streams in display order, one each, named as above.
std::vector<CaptureDisplay> displaysOf(const std::vector<PortalStream>& streams);

// The streams that show `display` (one of displaysOf(streams), by name): that one stream; the first for
// an empty display (the one known before the person answered); all of them for any other area (the
// bounding box of all); empty without streams.
std::vector<PortalStream> streamsShowing(const CaptureDisplay& display, const std::vector<PortalStream>& streams);

struct StreamPoint {
  std::uint32_t node = 0;
  QPointF position;  // in the stream's coordinates, inside it
  bool operator==(const StreamPoint&) const = default;
};

// Where a pointer position in the shown area (the bounding box of `shown`, its top-left corner 0,0)
// lands: on the stream that holds it, or, in a gap of the layout or outside it, on the nearest edge of
// the nearest stream. nullopt without streams.
std::optional<StreamPoint> pointerTarget(QPointF position, const std::vector<PortalStream>& shown);

}  // namespace portalstreams
}  // namespace korventa
