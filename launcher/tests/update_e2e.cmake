# The update end to end: the real launcher, installed with the release packer's
# output, finds, downloads, applies and restarts into a newer release served on
# loopback. Its build of the launcher trusts the test's own key (test_config.cpp);
# the test runs on a virtual display of its own.
add_executable(kalo-launcher-update-e2e ${CMAKE_CURRENT_LIST_DIR}/../src/main.cpp
               ${CMAKE_CURRENT_LIST_DIR}/update_e2e/test_config.cpp)
target_link_libraries(kalo-launcher-update-e2e PRIVATE kalo_launcher_lib)

file(GLOB update_e2e_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/update_e2e/*_test.cpp)
kalo_add_display_tests(launcher_update ${CMAKE_CURRENT_LIST_DIR}/update_e2e kalo_launcher_lib)
foreach(source IN LISTS update_e2e_sources)
  get_filename_component(name ${source} NAME_WE)
  add_dependencies(launcher_update_${name} kalo-launcher-update-e2e kalo-release kalo-update-helper)
  target_compile_definitions(launcher_update_${name} PRIVATE
    KALO_E2E_LAUNCHER="$<TARGET_FILE:kalo-launcher-update-e2e>"
    KALO_RELEASE_TOOL="$<TARGET_FILE:kalo-release>"
    KALO_UPDATE_HELPER="$<TARGET_FILE:kalo-update-helper>"
    KALO_LAUNCHER_DESKTOP_DIR="${KALO_LAUNCHER_DESKTOP_DIR}")
endforeach()
# Each test packs two releases of the program before it runs it (and its helper)
# several times: minutes and two processors' work when the machine is busy.
set(update_e2e_timeout ${CMAKE_CURRENT_BINARY_DIR}/launcher_update_e2e_timeout.cmake)
file(WRITE ${update_e2e_timeout} "")
foreach(source IN LISTS update_e2e_sources)
  get_filename_component(name ${source} NAME_WE)
  file(APPEND ${update_e2e_timeout}
    "if(launcher_update_${name}_TESTS)\n"
    "  set_tests_properties(\${launcher_update_${name}_TESTS} PROPERTIES TIMEOUT 900 PROCESSORS 2)\n"
    "endif()\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${update_e2e_timeout})
