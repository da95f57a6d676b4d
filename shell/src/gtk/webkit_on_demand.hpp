// WebKit is loaded when the first web view is made, not at process start: linking
// it costs every start some 60 ms and tens of MiB (its ~120 libraries loaded and
// relocated), which a tray icon or a window that stays hidden never needs.
#pragma once

namespace kalo::shell::gtk {

// Loads WebKit once; ends the process when it cannot be loaded. Main thread, before
// the first WebKit call.
void load_webkit();

}  // namespace kalo::shell::gtk
