# Input injection backend: X11 with the XTEST extension (Xlib), keysym/Unicode conversion from
# libxkbcommon.
pkg_check_modules(KORVENTA_X11_INPUT REQUIRED IMPORTED_TARGET x11 xtst xkbcommon)

add_library(korventa_platform_input STATIC
  ${CMAKE_CURRENT_LIST_DIR}/InputEventPoster.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11InputEventPoster.h
  ${CMAKE_CURRENT_LIST_DIR}/x11/X11InputEventPoster.cpp)
target_include_directories(korventa_platform_input PUBLIC ${KORVENTA_SOURCE_DIR})
target_link_libraries(korventa_platform_input PUBLIC Qt6::Core PRIVATE PkgConfig::KORVENTA_X11_INPUT)
