# Tests that start the shell harness under a virtual display and a private D-Bus
# session (the emulator becomes the CTest command); the tray tests start their own
# StatusNotifier host on that bus.
add_executable(shell_harness ${CMAKE_CURRENT_LIST_DIR}/shell_harness.cpp)
target_link_libraries(shell_harness PRIVATE kalo_shell_gtk)

kalo_add_display_tests(shell_desktop ${CMAKE_CURRENT_LIST_DIR} kalo_test_tray_host kalo_test_x11)

file(GLOB desktop_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS desktop_tests)
  get_filename_component(name ${source} NAME_WE)
  add_dependencies(shell_desktop_${name} shell_harness)
  target_compile_definitions(shell_desktop_${name} PRIVATE KALO_SHELL_HARNESS="$<TARGET_FILE:shell_harness>"
                             KALO_MEMCHECK_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/memcheck.supp")
  # The window tests open a web page: a web engine starts, so CTest counts them
  # as three processors, as the other tests that open pages are.
  set(processors 1)
  if(name STREQUAL "window_options_test")
    set(processors 3)
  endif()
  set(properties_script ${CMAKE_CURRENT_BINARY_DIR}/shell_desktop_${name}_properties.cmake)
  file(WRITE ${properties_script}
    "if(shell_desktop_${name}_TESTS)\n"
    "  set_tests_properties(\${shell_desktop_${name}_TESTS} PROPERTIES TIMEOUT 300 PROCESSORS ${processors})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_script})
endforeach()
