// The menu entry of an installed application. A release may carry the data for
// it in a folder "desktop/" beside its manifest:
//
//   desktop/entry.json        {"id":"org.example.app","name":"Example",
//                              "comment":"…","categories":["Utility"],"startup_wm_class":"example"}
//                             (id and name required; the rest optional)
//   desktop/icons/<size>.png  one icon per icon-theme size folder: "32x32.png", "256x256.png", "64x64@2.png"
//
// The first installation writes <data home>/applications/<id>.desktop, whose Exec
// runs the program through the `current` link, so the entry keeps working across
// updates, and copies the icons to <data home>/icons/hicolor/<size>/apps/<id>.png.
// Installing again replaces both. The names written are kept in the
// installation's root (menu-entry.json), so an uninstall removes those and no others.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/updates/layout.hpp"

namespace kalo::updates {

inline constexpr std::string_view kDesktopFolderName = "desktop";
inline constexpr std::string_view kDesktopEntryFileName = "entry.json";
inline constexpr std::string_view kDesktopIconsFolderName = "icons";
inline constexpr std::string_view kMenuRecordFileName = "menu-entry.json";

struct DesktopIcon {
  std::string size;  // the icon-theme folder name, "32x32"
  std::filesystem::path file;
};

struct DesktopData {
  std::string id;  // the entry's file name without ".desktop", and the icon's name
  std::string name;
  std::optional<std::string> comment;
  std::vector<std::string> categories;
  std::optional<std::string> startup_wm_class;
  std::vector<DesktopIcon> icons;  // by size folder name
};

// The desktop data in `folder` (a release's desktop/ or the packer's input), or
// nothing when the folder does not exist.
Result<std::optional<DesktopData>> read_desktop_data(const std::filesystem::path& folder);

// The text of the entry for `data` whose Exec runs `program`.
Result<std::string> desktop_entry_text(const DesktopData& data, const std::filesystem::path& program);

// Writes the entry and icons of the layout's current version into data_home; a
// version without desktop data writes nothing.
Status install_desktop_entry(const InstallLayout& layout, const std::filesystem::path& data_home);

// The first installation (install_from_archive) followed by its menu entry.
// Without `allow_older`, a version older than the installed one is refused.
Result<InstallLayout> install_application(const std::filesystem::path& archive,
                                          const std::filesystem::path& data_home, bool allow_older = true);

// What the install commands print after install_application:
// "Installed <id> <version> in <installation folder>".
std::string installed_text(const InstallLayout& layout);

// Removes from data_home the menu entries and icons that installs wrote for the
// installation at root: the names of its record, or, for an installation made
// before there was one, those its version folders' desktop data give; then the
// icon size folders (<size>/apps, <size>) that are left empty. Adds each file
// removed to `removed`; fails naming a file that stays, or a version folder
// whose desktop data cannot be read (what it wrote stays), after removing the
// rest.
Status remove_desktop_entry(const std::filesystem::path& root, const std::filesystem::path& data_home,
                            std::vector<std::filesystem::path>& removed);

}  // namespace kalo::updates
