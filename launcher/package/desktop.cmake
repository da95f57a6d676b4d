# The launcher's bundle is its release archive; this folder is the menu entry's
# data that `kalo-release pack --desktop <build>/launcher/desktop` puts into it and
# the framework's install turns into a desktop entry and icons. Name, identifier,
# description and icons come from the context's configuration.
kalo_read_bundle_data(launcher_bundle
  CONFIG ${PROJECT_SOURCE_DIR}/launcher/context/shell/shell-configuration.json
  PROGRAM ${PROJECT_SOURCE_DIR}/launcher/context/shell/program.json)

set(KALO_LAUNCHER_DESKTOP_DIR ${CMAKE_CURRENT_BINARY_DIR}/desktop)

function(kalo_json_text out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(entry "{}")
kalo_json_text(value "${launcher_bundle_IDENTIFIER}")
string(JSON entry SET "${entry}" id "${value}")
kalo_json_text(value "${launcher_bundle_PRODUCT_NAME}")
string(JSON entry SET "${entry}" name "${value}")
if(NOT launcher_bundle_DESCRIPTION STREQUAL launcher_bundle_PRODUCT_NAME)
  kalo_json_text(value "${launcher_bundle_DESCRIPTION}")
  string(JSON entry SET "${entry}" comment "${value}")
endif()
string(JSON entry SET "${entry}" categories "[\"Utility\"]")
# GTK names the windows' class after the program file.
kalo_json_text(value "${launcher_bundle_PROGRAM}")
string(JSON entry SET "${entry}" startup_wm_class "${value}")

file(REMOVE_RECURSE ${KALO_LAUNCHER_DESKTOP_DIR})
file(WRITE ${KALO_LAUNCHER_DESKTOP_DIR}/entry.json "${entry}\n")
file(MAKE_DIRECTORY ${KALO_LAUNCHER_DESKTOP_DIR}/icons)
foreach(icon size IN ZIP_LISTS launcher_bundle_PNG_ICONS launcher_bundle_PNG_SIZES)
  file(COPY_FILE ${icon} ${KALO_LAUNCHER_DESKTOP_DIR}/icons/${size}.png)
endforeach()
