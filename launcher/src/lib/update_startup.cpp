#include "update_startup.hpp"

#include <string>

#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/updates/layout.hpp"
#include "kalo/updates/manager.hpp"
#include "kalo/updates/running_lock.hpp"

namespace kalo::launcher {

// With no hooks of the launcher's own: a lifecycle call or a waiting update
// ends the process with 0; otherwise this returns.
void update_framework_startup_step() {
  updates::StartupOptions options;
  options.arguments = updates::process_arguments();
  updates::run_startup_step(options);
}

void end_if_another_launcher_runs() {
  // A launcher that is not installed has no installation to share.
  auto layout = updates::locate_layout(std::string(updates::kOwnExecutable));
  if (!layout) return;
  if (updates::claim_running(layout->root) != updates::RunClaim::another_runs) return;
  console_line(std::string(ANOTHER_LAUNCHER_RUNS_LINE) + layout->root.string() +
               std::string(ANOTHER_LAUNCHER_RUNS_SUFFIX));
  shell::exit_process(0);
}

}  // namespace kalo::launcher
