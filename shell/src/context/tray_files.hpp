// The private folder of the tray's icon files.
#pragma once

#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::shell::gtk {

// What the folder's name starts with: the prefix of a mkdtemp pattern.
inline constexpr std::string_view kTrayFolderPrefix = "kalo-tray-";
// The file inside that the owner keeps locked while it runs.
inline constexpr std::string_view kTrayOwnerFile = "owner.lock";

// Makes a new folder in base (mode 0700) and locks its owner file for the life
// of the process. Folders left there by runs that ended without removing
// theirs (killed, crashed) go first: those whose owner file nobody holds.
Result<std::string> create_tray_folder(const std::string& base);

// Removes the folder and its icon files; called when the event loop has ended.
void remove_tray_files();

// Removes this user's tray folders in base whose owner no longer runs; one
// without an owner file (still being made) is left alone.
void remove_stale_tray_folders(const std::string& base);

}  // namespace kalo::shell::gtk
