# The updater's Debian package, made by CPack from this build:
#   cmake --build <build> --target kalo-firmware-updater && (cd <build> && cpack -G DEB)
# writes <build>/kalo-firmware-updater_<version>_<arch>.deb. Name, version, description
# and icons come from the context's configuration. Only the component below is packed,
# so install rules of other programs never land in this package; CPack does not build
# anything itself (see CMAKE_SKIP_INSTALL_ALL_DEPENDENCY at the top level), so the
# package is made from the program as it was built.
include(GNUInstallDirs)

kalo_read_bundle_data(updater_bundle
  CONFIG ${PROJECT_SOURCE_DIR}/updater/context/shell-configuration.json
  PROGRAM ${PROJECT_SOURCE_DIR}/updater/context/program.json)

set(updater_component kalo-firmware-updater)
# GTK names the window's class after the program file, so the menu entry's window
# class is the program's name.
set(updater_desktop_file ${CMAKE_CURRENT_BINARY_DIR}/package/${updater_bundle_IDENTIFIER}.desktop)
set(updater_comment "")
if(NOT updater_bundle_DESCRIPTION STREQUAL updater_bundle_PRODUCT_NAME)
  set(updater_comment "Comment=${updater_bundle_DESCRIPTION}\n")
endif()
file(CONFIGURE OUTPUT ${updater_desktop_file} CONTENT
"[Desktop Entry]
Type=Application
Name=${updater_bundle_PRODUCT_NAME}
${updater_comment}Exec=${updater_bundle_PROGRAM}
Icon=${updater_bundle_IDENTIFIER}
Terminal=false
Categories=Utility;
StartupWMClass=${updater_bundle_PROGRAM}
")

install(TARGETS kalo-firmware-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${updater_component})
install(FILES ${updater_desktop_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT ${updater_component})
foreach(icon size IN ZIP_LISTS updater_bundle_PNG_ICONS updater_bundle_PNG_SIZES)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${updater_bundle_IDENTIFIER}.png COMPONENT ${updater_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${updater_bundle_PROGRAM})
set(CPACK_PACKAGE_VERSION ${updater_bundle_VERSION})
set(CPACK_PACKAGE_VENDOR ${updater_bundle_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${updater_bundle_AUTHORS})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${updater_bundle_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The scan above finds linked libraries; the shell names those it opens itself.
get_property(shell_dlopen_depends GLOBAL PROPERTY KALO_SHELL_DLOPEN_DEPENDS)
if(shell_dlopen_depends)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${shell_dlopen_depends}")
endif()
# Without Chrome the page is opened with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${CMAKE_PROJECT_NAME};${updater_component};/")
include(CPack)
