#pragma once
// The interface names of the globals that a Wayland compositor advertises: one short connection, one
// registry round trip.

#include <QByteArray>
#include <QStringList>

namespace korventa {

// `displayName` empty: WAYLAND_DISPLAY. Empty list when the compositor cannot be reached.
QStringList waylandGlobalInterfaces(const QByteArray& displayName = {});

}  // namespace korventa
