# Wayland desktops: the desktop portal's remote-desktop session over QtDBus, the screen from PipeWire
# through GStreamer's pipewiresrc, input through the portal, the compositor's globals and keymap
# (libwayland-client, libxkbcommon); and in platform/linux/ the run-time choice of the desktop path and
# the permissions a Wayland desktop can truthfully report.
find_package(Qt6 REQUIRED COMPONENTS DBus)
pkg_check_modules(KORVENTA_WAYLAND_DEPS REQUIRED IMPORTED_TARGET
  wayland-client xkbcommon gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)

add_library(korventa_platform_wayland STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalNames.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalRemoteDesktop.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalRemoteDesktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalStreams.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalStreams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalInputMapping.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalInputMapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalInputEventPoster.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PortalInputEventPoster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PipeWireScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/PipeWireScreenCapture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WaylandGlobals.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WaylandGlobals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WaylandKeymap.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WaylandKeymap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/DesktopDetection.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/DesktopDetection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/DesktopProbe.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/DesktopProbe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/WaylandPermissions.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/WaylandPermissions.cpp)
target_include_directories(korventa_platform_wayland PUBLIC ${KORVENTA_SOURCE_DIR})
target_link_libraries(korventa_platform_wayland PUBLIC Qt6::Core Qt6::DBus PRIVATE PkgConfig::KORVENTA_WAYLAND_DEPS)
