# Tests that start the real desktop program or the IPC harness. They run under a
# virtual display, a private D-Bus session and cache and settings folders of
# their own (with-display becomes the CTest command), and every one of them binds
# 127.0.0.1:8085, so they take the port8085 lock (the page's end-to-end test
# takes it too). The IPC harness shows its page, so a web engine starts in each
# of its tests: CTest counts those as three processors, and never runs more of
# them at once than the machine can start.
add_executable(updater_ipc_harness ${CMAKE_CURRENT_LIST_DIR}/ipc_harness.cpp)
target_link_libraries(updater_ipc_harness PRIVATE kalo_updater_app)

kalo_add_display_tests(updater ${CMAKE_CURRENT_LIST_DIR} kalo_updater_app)

file(GLOB desktop_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source IN LISTS desktop_tests)
  get_filename_component(name ${source} NAME_WE)
  set(target updater_${name})
  add_dependencies(${target} kalo-firmware-updater updater_ipc_harness)
  target_compile_definitions(${target} PRIVATE
    KALO_UPDATER_PROGRAM="$<TARGET_FILE:kalo-firmware-updater>"
    KALO_IPC_HARNESS="$<TARGET_FILE:updater_ipc_harness>"
    KALO_UPDATER_DESKTOP_ENTRY="${updater_desktop_file}"
    KALO_SCREENSHOT_PATH="${CMAKE_CURRENT_BINARY_DIR}/shell-window.png")
  # Included after the file that registers the target's tests, which leaves
  # their names in <target>_TESTS.
  set(processors 1)
  if(name STREQUAL "ipc_test")
    set(processors 3)
  endif()
  set(lock_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_lock.cmake)
  file(WRITE ${lock_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK port8085 TIMEOUT 300 PROCESSORS ${processors})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_script})
endforeach()
