# Installs the application component of a build into a fresh prefix and checks what a desktop needs:
# the program, a valid desktop entry that starts it, and the icon that entry names.
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<empty dir> -P CheckInstall.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --component app
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(program "${PREFIX}/bin/korventa-support")
set(entry "${PREFIX}/share/applications/korventa-support.desktop")
set(icon "${PREFIX}/share/icons/hicolor/scalable/apps/korventa-support.svg")
foreach(path ${program} ${entry} ${icon})
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
execute_process(COMMAND test -x "${program}" RESULT_VARIABLE not_executable)
if(not_executable)
  message(FATAL_ERROR "not executable: ${program}")
endif()

find_program(VALIDATE desktop-file-validate REQUIRED)
execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE result OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "desktop entry does not validate:\n${output}")
endif()

file(STRINGS "${entry}" lines)
foreach(expected "Exec=korventa-support" "Icon=korventa-support" "Name=Korventa Support")
  list(FIND lines "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks ${expected}")
  endif()
endforeach()

file(READ "${icon}" svg)
if(NOT svg MATCHES "<svg")
  message(FATAL_ERROR "the icon is not an SVG image")
endif()
message(STATUS "installed and valid: ${program}, ${entry}, ${icon}")
