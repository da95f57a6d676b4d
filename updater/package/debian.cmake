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
# No StartupWMClass: the window a person sees is the browser's, never the
# program's own (hidden) one. Quit asks the running copy over the session bus
# (the program keeps one copy per session there) with GLib's gapplication.
set(updater_desktop_file ${CMAKE_CURRENT_BINARY_DIR}/package/${updater_bundle_IDENTIFIER}.desktop)
file(CONFIGURE OUTPUT ${updater_desktop_file} CONTENT
"[Desktop Entry]
Type=Application
Name=${updater_bundle_PRODUCT_NAME}
Comment=Update the firmware of KX9 glasses
Keywords=firmware;update;upgrade;glasses;KX9;KALO;
Exec=${updater_bundle_PROGRAM}
Icon=${updater_bundle_IDENTIFIER}
Terminal=false
Categories=Utility;
Actions=quit;

[Desktop Action quit]
Name=Quit
Exec=gapplication action ${updater_bundle_IDENTIFIER} quit
")

# The maintainer as the Maintainer field wants it: a name and a mail address.
set(KALO_PACKAGE_MAINTAINER "KALO Firmware Team <firmware@kalo.example>" CACHE STRING
    "Maintainer of the updater's Debian package: a name and a mail address in angle brackets")
if(NOT KALO_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "KALO_PACKAGE_MAINTAINER must read \"Name <address@domain>\", not \"${KALO_PACKAGE_MAINTAINER}\"")
endif()

# What the documentation folder, the manual page and the copyright need, with
# the package's name, version and maintainer filled in; the compressed files
# carry no time stamp or name, so the same inputs give the same package.
set(updater_doc_dir ${CMAKE_CURRENT_BINARY_DIR}/package/doc)
set(updater_package_values
  -DPACKAGE=${updater_bundle_PROGRAM} -DVERSION=${updater_bundle_VERSION}
  "-DMAINTAINER=${KALO_PACKAGE_MAINTAINER}" "-DPRODUCT_NAME=${updater_bundle_PRODUCT_NAME}")
set(updater_doc_files)
foreach(doc IN ITEMS changelog kalo-firmware-updater.1)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/package/${doc})
  set(output ${updater_doc_dir}/${doc}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} ${updater_package_values} -DIN=${source} -DOUT=${updater_doc_dir}/${doc}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/package/fill_in.cmake
    COMMAND gzip -9 -n -f ${updater_doc_dir}/${doc}
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/package/fill_in.cmake
    COMMENT "Packing ${doc}.gz"
    VERBATIM)
  list(APPEND updater_doc_files ${output})
endforeach()
# The copyright file: our part with the same values as the other documents get,
# then the npm packages the page build bundled, with their licence texts.
add_custom_command(OUTPUT ${updater_doc_dir}/copyright
  COMMAND ${CMAKE_COMMAND} ${updater_package_values} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/package/copyright
          -DOUT=${updater_doc_dir}/copyright.ours -P ${CMAKE_CURRENT_SOURCE_DIR}/package/fill_in.cmake
  COMMAND ${KALO_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/package/page_copyright.mjs ${updater_doc_dir}/copyright.ours
          ${KALO_UPDATER_PAGE_LICENSES} ${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json ${updater_doc_dir}/copyright
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/package/copyright ${CMAKE_CURRENT_SOURCE_DIR}/package/fill_in.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/package/page_copyright.mjs ${KALO_UPDATER_PAGE_LICENSES}
          ${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json updater_web_dist
  BYPRODUCTS ${updater_doc_dir}/copyright.ours
  COMMENT "Writing copyright"
  VERBATIM)
list(APPEND updater_doc_files ${updater_doc_dir}/copyright)
# Built with the program, so the package made from a build always has them.
add_custom_target(updater_package_docs ALL DEPENDS ${updater_doc_files})
add_dependencies(kalo-firmware-updater updater_package_docs)

install(TARGETS kalo-firmware-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${updater_component})
install(FILES ${updater_desktop_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT ${updater_component})
install(FILES ${updater_doc_dir}/copyright ${updater_doc_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${updater_bundle_PROGRAM} COMPONENT ${updater_component})
install(FILES ${updater_doc_dir}/kalo-firmware-updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ${updater_component})
foreach(icon size IN ZIP_LISTS updater_bundle_PNG_ICONS updater_bundle_PNG_SIZES)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${updater_bundle_IDENTIFIER}.png COMPONENT ${updater_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${updater_bundle_PROGRAM})
set(CPACK_PACKAGE_VERSION ${updater_bundle_VERSION})
set(CPACK_PACKAGE_VENDOR ${updater_bundle_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${KALO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KALO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for KX9 glasses")
# The extended description, one paragraph a line group; CPack indents it.
set(CPACK_PACKAGE_DESCRIPTION
"${updater_bundle_PRODUCT_NAME} downloads a firmware image for KX9 glasses from
a URL of the user's choice and uploads it to the glasses over their own Wi-Fi
hotspot.

Its web interface, served on localhost, opens in Google Chrome or another
browser of Chrome's family (Chromium, Microsoft Edge, Opera), which pairs
with the glasses over Web Bluetooth.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The scan above finds linked libraries; the shell names those it opens itself.
get_property(shell_dlopen_depends GLOBAL PROPERTY KALO_SHELL_DLOPEN_DEPENDS)
# The menu entry's Quit runs gapplication.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libglib2.0-bin")
if(shell_dlopen_depends)
  string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "${shell_dlopen_depends}, ")
endif()
# Without Chrome the page is opened with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${CMAKE_PROJECT_NAME};${updater_component};/")
include(CPack)
