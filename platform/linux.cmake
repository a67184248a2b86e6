# The session wired to this machine's backends (settings file, permissions, input, attention) and the
# screen-sharing peer on webrtcbin with the display's capture: what the application runs on.
add_library(korventa_session_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/LinuxSupportSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/LinuxSupportSession.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/ProcessMemory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/ProcessMemory.h)
target_link_libraries(korventa_session_linux PUBLIC korventa_session korventa_screen korventa_platform_session
  korventa_platform_input korventa_platform_settings korventa_platform_webrtc korventa_platform_capture
  korventa_platform_wayland korventa_platform_wlroots korventa_clipboard korventa_platform_clipboard)
