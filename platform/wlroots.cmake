# wlroots compositors (sway and others): screen capture through zwlr_screencopy_manager_v1 into shared
# memory, input through zwlr_virtual_pointer_v1 and zwp_virtual_keyboard_v1 with a keymap of our own
# (libxkbcommon). wayland-scanner (libwayland-bin) turns the protocol files into client code at build time:
# the wlr ones kept in platform/wayland/protocols/ (no Debian package ships them), xdg-output from
# wayland-protocols.
find_package(Threads REQUIRED)
pkg_check_modules(KORVENTA_WLR REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
pkg_get_variable(KORVENTA_WAYLAND_SCANNER wayland-scanner wayland_scanner)
pkg_get_variable(KORVENTA_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT KORVENTA_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (Debian package libwayland-bin)")
endif()

set(KORVENTA_WLR_PROTOCOL_DIR ${CMAKE_CURRENT_BINARY_DIR}/wlr-protocols)
file(MAKE_DIRECTORY ${KORVENTA_WLR_PROTOCOL_DIR})
set(KORVENTA_WLR_PROTOCOL_SOURCES)
foreach(xml
    ${CMAKE_CURRENT_LIST_DIR}/wayland/protocols/wlr-screencopy-unstable-v1.xml
    ${CMAKE_CURRENT_LIST_DIR}/wayland/protocols/wlr-virtual-pointer-unstable-v1.xml
    ${CMAKE_CURRENT_LIST_DIR}/wayland/protocols/virtual-keyboard-unstable-v1.xml
    ${KORVENTA_WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
  get_filename_component(protocol ${xml} NAME_WE)
  set(header ${KORVENTA_WLR_PROTOCOL_DIR}/${protocol}-client-protocol.h)
  set(code ${KORVENTA_WLR_PROTOCOL_DIR}/${protocol}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${KORVENTA_WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${KORVENTA_WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml}
    COMMENT "wayland-scanner ${protocol}")
  list(APPEND KORVENTA_WLR_PROTOCOL_SOURCES ${header} ${code})
endforeach()

add_library(korventa_platform_wlroots STATIC
  ${KORVENTA_WLR_PROTOCOL_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/ScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/InputEventPoster.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrConnection.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrProtocols.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrProtocols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrScreenCapture.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrScreenCapture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrInputMapping.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrInputMapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrKeymap.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrKeymap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrInputEventPoster.h
  ${CMAKE_CURRENT_LIST_DIR}/wayland/WlrInputEventPoster.cpp)
target_include_directories(korventa_platform_wlroots PUBLIC ${KORVENTA_SOURCE_DIR}
  PRIVATE ${KORVENTA_WLR_PROTOCOL_DIR})
target_link_libraries(korventa_platform_wlroots PUBLIC Qt6::Core korventa_platform_capture_loop PkgConfig::KORVENTA_WLR
  PRIVATE Threads::Threads)
