// The private folder of the tray's icon files.
#pragma once

namespace kalo::shell::gtk {

// Removes the folder and its icon files; called when the event loop has ended.
void remove_tray_files();

}  // namespace kalo::shell::gtk
