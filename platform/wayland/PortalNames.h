#pragma once
// Names on the session bus of xdg-desktop-portal.

#include <QString>

namespace korventa::portal {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
inline const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
inline const QString request = QStringLiteral("org.freedesktop.portal.Request");
inline const QString session = QStringLiteral("org.freedesktop.portal.Session");

// Response codes of a Request.
inline constexpr unsigned responseSuccess = 0;
inline constexpr unsigned responseCancelled = 1;

}  // namespace korventa::portal
