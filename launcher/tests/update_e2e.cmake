# The update end to end: a launcher installed with the release packer's output
# finds, downloads, applies and restarts into a newer release served on loopback.
add_executable(update_e2e_launcher ${CMAKE_CURRENT_LIST_DIR}/update_e2e/e2e_launcher.cpp)
target_link_libraries(update_e2e_launcher PRIVATE kalo_launcher_lib)

set(update_e2e_target launcher_update_e2e_test)
if(TARGET ${update_e2e_target})
  add_dependencies(${update_e2e_target} update_e2e_launcher kalo-release kalo-update-helper)
  target_compile_definitions(${update_e2e_target} PRIVATE
    KALO_E2E_LAUNCHER="$<TARGET_FILE:update_e2e_launcher>"
    KALO_RELEASE_TOOL="$<TARGET_FILE:kalo-release>"
    KALO_UPDATE_HELPER="$<TARGET_FILE:kalo-update-helper>")
endif()
