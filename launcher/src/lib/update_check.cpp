#include "update_check.hpp"

#include "kalo/shell/app.hpp"
#include "kalo/support/console.hpp"

namespace kalo::launcher {

// Stand-in until the update framework lands: the check finds nothing to do.
void startup_update_check(shell::App& app, std::string update_url, bool no_tray) {
  console_line("🔄 Performing startup update check...");
  run_update_check(app, update_url, true);
  if (no_tray) {
    console_line("🚪 No tray mode. Update check finished (no update applied). Exiting.");
    app.exit(0);
  }
}

void run_update_check(shell::App&, const std::string&, bool) {}

}  // namespace kalo::launcher
