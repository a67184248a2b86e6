/*
 * Pure functions that turn a session's shared monitors into named displays and route pointer
 * positions back to a single monitor. Display names come from a stream's index in the list, so
 * callers sort with inDisplayOrder() first and pass that same order to displaysOf() and
 * streamsShowing(). The streams chosen there can then serve as the shown area for pointerTarget().
 * No state is kept between calls.
 */
#include "platform/wayland/PortalStreams.h"

#include "platform/wayland/PortalInputMapping.h"

#include <QRect>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korventa::portalstreams {

namespace {

QRect rectOf(const PortalStream& stream) { return QRect(stream.position, stream.size); }

// Takes the minimum of x and y separately, so the corner may belong to no stream: (0,500) and
// (1920,0) give (0,0). The list must not be empty.
QPoint cornerOf(const std::vector<PortalStream>& streams) {
  QPoint corner = streams.front().position;
  for (const PortalStream& stream : streams) {
    corner.setX(std::min(corner.x(), stream.position.x()));
    corner.setY(std::min(corner.y(), stream.position.y()));
  }
  return corner;
}

// How far `point` lies outside `rect` (0 inside it), squared.
double distanceSquared(QPointF point, const QRect& rect) {
  // The last pixel counts as the edge, so between monitors 0..1919 and 1920.. the position 1919.5
  // is 0.5 away from both.
  const double dx = std::max({rect.left() - point.x(), 0.0, point.x() - (rect.left() + rect.width() - 1)});
  const double dy = std::max({rect.top() - point.y(), 0.0, point.y() - (rect.top() + rect.height() - 1)});
  return dx * dx + dy * dy;
}

}  // namespace

std::vector<PortalStream> placedSideBySide(std::vector<PortalStream> streams) {
  int x = 0;
  for (PortalStream& stream : streams) {
    stream.position = QPoint(x, 0);
    x += stream.size.width();
  }
  return streams;
}

std::vector<PortalStream> inDisplayOrder(std::vector<PortalStream> streams) {
  std::stable_sort(streams.begin(), streams.end(), [](const PortalStream& a, const PortalStream& b) {
    if (a.position.x() != b.position.x()) return a.position.x() < b.position.x();
    return a.position.y() < b.position.y();
  });
  return streams;
}

std::vector<CaptureDisplay> displaysOf(const std::vector<PortalStream>& streams) {
  std::vector<CaptureDisplay> displays;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const PortalStream& stream = streams[i];
    CaptureDisplay display;
    display.name = streams.size() == 1 ? singleDisplayName : QStringLiteral("Monitor %1").arg(i + 1);
    display.x = stream.position.x();
    display.y = stream.position.y();
    display.width = stream.size.width();
    display.height = stream.size.height();
    displays.push_back(display);
  }
  if (displays.size() == 1) displays.front().x = displays.front().y = 0;  // the one display, as before
  return displays;
}

std::vector<PortalStream> streamsShowing(const CaptureDisplay& display, const std::vector<PortalStream>& streams) {
  const std::vector<CaptureDisplay> displays = displaysOf(streams);
  for (std::size_t i = 0; i < displays.size(); ++i) {
    // Names are rebuilt from `streams`, so a match is right only if the list has the order
    // `display` was named from.
    if (displays[i].name == display.name) return {streams[i]};
  }
  // Before the person answered the agent knows only an empty display: the first monitor stands for it.
  if (display.width <= 0 || display.height <= 0) return streams.empty() ? streams : std::vector{streams.front()};
  return streams;
}

std::optional<StreamPoint> pointerTarget(QPointF position, const std::vector<PortalStream>& shown) {
  if (shown.empty()) return std::nullopt;
  // NaN and infinities become the corner rather than reaching the desktop.
  const auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  // Shifts from the shown area to the desktop's layout. With streams at (1920,0) and (3840,0),
  // position (2000,10) becomes (3920,10), which is (80,10) in the second stream.
  const QPointF absolute = QPointF(finite(position.x()), finite(position.y())) + QPointF(cornerOf(shown));
  const PortalStream* nearest = &shown.front();
  double nearestDistance = std::numeric_limits<double>::infinity();
  for (const PortalStream& stream : shown) {
    const double distance = distanceSquared(absolute, rectOf(stream));
    // Strictly less, so on a tie or overlap the earlier stream in `shown` wins.
    if (distance < nearestDistance) {
      nearest = &stream;
      nearestDistance = distance;
    }
  }
  return StreamPoint{nearest->node, portalinput::clampToStream(absolute - QPointF(nearest->position), nearest->size)};
}

}  // namespace korventa::portalstreams
