# The update page under the real shell, on a virtual display with a private D-Bus
# session. Screenshots: run the program with KALO_PAGE_SCREENSHOTS=<folder>.
add_executable(launcher_update_page_check ${CMAKE_CURRENT_LIST_DIR}/update_page_check.cpp)
target_link_libraries(launcher_update_page_check PRIVATE kalo_launcher_context kalo_shell_gtk kalo_test_kit)
add_test(NAME launcher_update_page
         COMMAND ${PROJECT_SOURCE_DIR}/shell/tests/support/with-display $<TARGET_FILE:launcher_update_page_check>)
# A web engine starts in it: counted as three processors, as the other tests that
# open pages are.
set_tests_properties(launcher_update_page PROPERTIES LABELS launcher_context TIMEOUT 300 PROCESSORS 3)
