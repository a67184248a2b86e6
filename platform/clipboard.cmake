# The person's clipboard through Qt's QClipboard (X11 and Wayland alike).
add_library(korventa_platform_clipboard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Clipboard.h
  ${CMAKE_CURRENT_LIST_DIR}/qt/QtClipboard.h
  ${CMAKE_CURRENT_LIST_DIR}/qt/QtClipboard.cpp)
target_include_directories(korventa_platform_clipboard PUBLIC ${KORVENTA_SOURCE_DIR})
target_link_libraries(korventa_platform_clipboard PUBLIC Qt6::Core Qt6::Gui)
