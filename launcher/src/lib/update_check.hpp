// The self-update check: at start and on every tray Update. Both run on blocking
// workers of the shell's run time and report to the update page through
// "update-status" events.
#pragma once

#include <string>

namespace kalo::shell {
class App;
}

namespace kalo::launcher {

// The start-up check; in no-tray mode the launcher exits after it.
void startup_update_check(shell::App& app, std::string update_url, bool no_tray);
// One check; `startup` false (the tray's Update) shows window `main` first.
void run_update_check(shell::App& app, const std::string& update_url, bool startup);

}  // namespace kalo::launcher
