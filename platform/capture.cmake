# Screen capture backend: X11 with RandR, MIT-SHM, DAMAGE and XFIXES, spoken through xcb.
find_package(Threads REQUIRED)
pkg_check_modules(KORVENTA_XCB_CAPTURE REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-damage xcb-xfixes)

# What the threaded captures (X11 and wlroots) share: the capture thread's start and stop, the buffer pool
# lent to consumers and the eventfd that wakes the thread.
add_library(korventa_platform_capture_loop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MainThread.h
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureWaker.h
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureWaker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureBufferPool.h
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureBufferPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureLoop.h
  ${CMAKE_CURRENT_LIST_DIR}/capture/CaptureLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture/ThreadedScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/capture/ThreadedScreenCapture.cpp)
target_include_directories(korventa_platform_capture_loop PUBLIC ${KORVENTA_SOURCE_DIR})
target_link_libraries(korventa_platform_capture_loop PUBLIC Qt6::Core Threads::Threads)

add_library(korventa_platform_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11ScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11ScreenCapture.cpp
  ${KORVENTA_SOURCE_DIR}/screen/CaptureGeometry.h)
target_link_libraries(korventa_platform_capture PUBLIC Qt6::Core korventa_platform_capture_loop PRIVATE PkgConfig::KORVENTA_XCB_CAPTURE Threads::Threads)
