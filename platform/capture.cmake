# Screen capture backend: X11 with RandR, MIT-SHM, DAMAGE and XFIXES, spoken through xcb.
find_package(Threads REQUIRED)
pkg_check_modules(KORVENTA_XCB_CAPTURE REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-damage xcb-xfixes)

add_library(korventa_platform_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11ScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11ScreenCapture.cpp
  ${KORVENTA_SOURCE_DIR}/screen/CaptureGeometry.h)
target_link_libraries(korventa_platform_capture PUBLIC Qt6::Core PRIVATE PkgConfig::KORVENTA_XCB_CAPTURE Threads::Threads)
