# Settings file and the computer's name (used by the signalling client and the session).
add_library(korventa_platform_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SupportSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SupportSettings.h
  ${CMAKE_CURRENT_LIST_DIR}/HostName.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/HostName.cpp)
target_link_libraries(korventa_platform_settings PUBLIC Qt6::Core Qt6::Network)
