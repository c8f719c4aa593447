# hv_add_free_x11_test(name WIDTHxHEIGHT dpi target [args...]): like hv_add_x11_test, but the
# Xvfb server chooses a free display itself (xvfb-run-free.sh), so tests running in parallel
# never share or lose a display.
find_program(XVFB_PROGRAM Xvfb)
function(hv_add_free_x11_test name size dpi target)
  if(NOT XVFB_PROGRAM)
    message(FATAL_ERROR "Xvfb not found (Debian package xvfb)")
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/window/xvfb-run-free.sh ${size} ${dpi} $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_FONT_DPI=${dpi};FONTCONFIG_FILE=${CMAKE_SOURCE_DIR}/tests/window/fonts.conf"
    TIMEOUT 600)
endfunction()
