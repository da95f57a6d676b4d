# Tests that start the real kalo-launcher under a virtual display and a private
# D-Bus session (the emulator becomes the CTest command), with their own
# StatusNotifier host on that bus. The display is Xvfb's own pick (see
# shell/tests/support/with-display), so these tests can run side by side.
kalo_add_display_tests(launcher_desktop ${CMAKE_CURRENT_LIST_DIR} kalo_test_tray_host kalo_test_x11 kalo_launcher_lib)

# The files whose tests open web pages: a web engine's processes start in each,
# so CTest counts every such test as three processors and never runs more of them
# at once than the machine can start in good time.
set(launcher_webkit_tests browser_content_test launcher_test)

file(GLOB desktop_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS desktop_tests)
  get_filename_component(name ${source} NAME_WE)
  add_dependencies(launcher_desktop_${name} kalo-launcher)
  target_compile_definitions(launcher_desktop_${name} PRIVATE KALO_LAUNCHER_PROGRAM="$<TARGET_FILE:kalo-launcher>")
  set(processors 1)
  if(name IN_LIST launcher_webkit_tests)
    set(processors 3)
  endif()
  set(timeout_script ${CMAKE_CURRENT_BINARY_DIR}/launcher_desktop_${name}_timeout.cmake)
  file(WRITE ${timeout_script}
    "if(launcher_desktop_${name}_TESTS)\n"
    "  set_tests_properties(\${launcher_desktop_${name}_TESTS} PROPERTIES TIMEOUT 300 PROCESSORS ${processors})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${timeout_script})
endforeach()
