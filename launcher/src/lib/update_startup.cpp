#include "update_startup.hpp"

#include "kalo/updates/manager.hpp"

namespace kalo::launcher {

// With no hooks of the launcher's own: a lifecycle call or a waiting update
// ends the process with 0; otherwise this returns.
void update_framework_startup_step() {
  updates::StartupOptions options;
  options.arguments = updates::process_arguments();
  updates::run_startup_step(options);
}

}  // namespace kalo::launcher
