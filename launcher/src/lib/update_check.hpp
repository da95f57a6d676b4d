// The self-update check: at start and on every tray Update. Both run on blocking
// workers of the shell's run time and report to the update page through
// "update-status" events.
#pragma once

#include <functional>
#include <string>

#include "kalo/support/result.hpp"
#include "kalo/updates/manager.hpp"

namespace kalo::shell {
class App;
}

namespace kalo::launcher {

class UpdateHost;

// The start-up check; in no-tray mode the launcher exits after it.
void startup_update_check(shell::App& app, std::string update_url, bool no_tray);
// One check; `startup` false (the tray's Update) shows window `main` first.
void run_update_check(shell::App& app, const std::string& update_url, bool startup);

// What a check is built on; the launcher's own uses the built-in update key.
struct UpdateCheckConfig {
  updates::ManagerOptions manager;
  // Starts a detached thread, or reports the system's reason why not.
  std::function<Status(std::function<void()>)> start_thread;
};
UpdateCheckConfig default_update_check_config();

// Test programs only: a change applied to every later default configuration
// (a test's own key, shorter time-outs). Nothing in the launcher calls it, so an
// installed launcher always trusts the key it was built with.
void adjust_update_check_config_for_tests(std::function<void(UpdateCheckConfig&)> adjust);

void startup_update_check(UpdateHost& host, const std::string& update_url, bool no_tray,
                          const UpdateCheckConfig& config);
void run_update_check(UpdateHost& host, const std::string& update_url, bool startup, const UpdateCheckConfig& config);

}  // namespace kalo::launcher
