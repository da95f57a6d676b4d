# The Debian package made from this build (no new build: CPack packs the program
# the suite already built). One CTest fixture makes it; the tests read it, and the
# last one starts the extracted program, which binds 127.0.0.1:8085, under a
# display of its own. The sanitizer build does not run them: its program is not
# the one a package carries.
set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package-test)
add_test(NAME updater_package_make
         COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DCONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
                 -DOUT=${package_dir} -P ${CMAKE_CURRENT_LIST_DIR}/make_package.cmake)
# Packing compresses the whole program: minutes on a busy machine.
set_tests_properties(updater_package_make PROPERTIES FIXTURES_SETUP updater_package LABELS "updater_package;no-sanitizer"
                     TIMEOUT 900)

kalo_add_display_tests(updater_package ${CMAKE_CURRENT_LIST_DIR} kalo_support)
add_dependencies(updater_package_package_test kalo-firmware-updater)
target_compile_definitions(updater_package_package_test PRIVATE KALO_PACKAGE_DIR="${package_dir}"
                           KALO_UPDATER_ICON_DIR="${PROJECT_SOURCE_DIR}/updater/context/icons"
                           KALO_UPDATER_PAGE_LICENSES="${KALO_UPDATER_PAGE_LICENSES}")
set(package_properties ${CMAKE_CURRENT_BINARY_DIR}/updater_package_properties.cmake)
file(WRITE ${package_properties}
  "if(updater_package_package_test_TESTS)\n"
  "  set_tests_properties(\${updater_package_package_test_TESTS} PROPERTIES FIXTURES_REQUIRED updater_package\n"
  "    LABELS \"updater_package;no-sanitizer\" TIMEOUT 300)\n"
  # lintian reads the package only, and takes a while: it need not hold the port.
  "  foreach(test IN LISTS updater_package_package_test_TESTS)\n"
  "    if(NOT test MATCHES \"Lintian\")\n"
  "      set_tests_properties(\${test} PROPERTIES RESOURCE_LOCK port8085)\n"
  "    endif()\n"
  "  endforeach()\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${package_properties})
