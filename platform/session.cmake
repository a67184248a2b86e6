# What the session asks of the system: permission checks and requests, settings pages, attention, the
# screen lock.
find_package(Qt6 REQUIRED COMPONENTS DBus)
pkg_check_modules(KORVENTA_XCB_PERMISSIONS REQUIRED IMPORTED_TARGET xcb xcb-xtest)

add_library(korventa_platform_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Permissions.h
  ${CMAKE_CURRENT_LIST_DIR}/Attention.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11Permissions.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11Permissions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/WindowAttention.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/WindowAttention.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScreenLock.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/DBusScreenLock.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/DBusScreenLock.cpp)
target_link_libraries(korventa_platform_session PUBLIC Qt6::Core Qt6::Gui Qt6::DBus
  PRIVATE PkgConfig::KORVENTA_XCB_PERMISSIONS)
