#pragma once
// What a Linux desktop offers for sharing the screen and carrying out input, as the probe finds it
// (platform/linux/DesktopProbe.h), and the path the agent takes on it (app/linux/DesktopDetection.h
// decides). Plain values.

#include <cstdint>

namespace korventa {

enum class DesktopPath { x11, portal, wlroots, none };

// Bits of the portal's AvailableSourceTypes / AvailableCursorModes / AvailableDeviceTypes.
namespace PortalBits {
inline constexpr std::uint32_t sourceMonitor = 1;
inline constexpr std::uint32_t cursorEmbedded = 2;
inline constexpr std::uint32_t deviceKeyboard = 1;
inline constexpr std::uint32_t devicePointer = 2;
}  // namespace PortalBits

// What xdg-desktop-portal answers on the session bus; a version of 0 means the interface is missing.
struct PortalOffer {
  std::uint32_t screenCastVersion = 0;
  std::uint32_t sourceTypes = 0;
  std::uint32_t cursorModes = 0;
  std::uint32_t remoteDesktopVersion = 0;
  std::uint32_t deviceTypes = 0;
};

// The wlroots globals the compositor advertises.
struct CompositorOffer {
  bool screencopy = false;
  bool virtualPointer = false;
  bool virtualKeyboard = false;
};

struct DesktopOffer {
  bool waylandDisplay = false;  // WAYLAND_DISPLAY is set and not empty
  bool x11Display = false;      // DISPLAY is set and not empty
  PortalOffer portal;
  CompositorOffer compositor;
};

struct DesktopChoice {
  DesktopPath path = DesktopPath::none;
  bool control = false;  // the supporter's input can be carried out (before any consent dialog)

  friend bool operator==(const DesktopChoice&, const DesktopChoice&) = default;
};

}  // namespace korventa
