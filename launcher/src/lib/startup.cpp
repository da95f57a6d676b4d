/*
 * Drives the launcher's start-up in a fixed order. launcher_main runs the update framework's step
 * under a guard, ends early if another launcher is already running, and then calls run_launcher.
 * run_launcher loads the settings (fatal if none are found), kills earlier copies of the
 * configured program, starts it once, and gives a copy of the settings to the shell's setup hook.
 * The application context is built on its own thread before builder.run takes over the main
 * thread.
 */
#include "startup.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kalo/launcher/context.hpp"
#include "kalo/shell/context_thread.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "processes.hpp"
#include "settings.hpp"
#include "tray_menu.hpp"
#include "update_startup.hpp"

namespace kalo::launcher {
namespace {

constexpr std::string_view UPDATE_STEP_FAILED = "the update framework's start-up step failed: ";

}  // namespace

// Catches every exception, so a failing update step never stops the launcher from starting.
void run_guarded_update_step(const std::function<void()>& step) {
  try {
    console_line(UPDATE_HOOKS_LINE);
    step();
    console_line(UPDATE_HOOKS_DONE_LINE);
  } catch (const std::exception& error) {
    // The failure's own report comes first; the ❌ line names only its kind.
    console_error_line(std::string(UPDATE_STEP_FAILED) + error.what());
    console_error_line(UPDATE_HOOKS_PANIC_LINE);
  } catch (...) {
    console_error_line(UPDATE_HOOKS_PANIC_LINE);
  }
}

shell::ApplicationContext build_context_on_thread(const shell::ContextBuilder& build) {
  return shell::build_context_on_thread(build, CONTEXT_THREAD_NAME, CONTEXT_PANIC_LINE);
}

void hide_on_close(const shell::Window& window, shell::WindowEvent& event) {
  // Other events are left untouched for the shell's default handling.
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  (void)window.hide();
  event.prevent_close = true;
}

void run_launcher() {
  console_line(LIB_STARTING_LINE);
  std::optional<AppSettings> settings = load_app_settings();
  if (!settings) {
    console_error_line(SETTINGS_CRITICAL_LINE);
    shell::fatal_error(SETTINGS_FATAL_MESSAGE);
  }
  console_line(std::string(SETTINGS_LOADED_LINE) + debug_form(*settings));
  // This copy is moved into the setup hook, which may run after run_launcher's own locals are no
  // longer reachable.
  AppSettings hook_settings = *settings;

  // The kill comes before the launch, so the copy started next is not among those killed.
  kill_processes_by_name(settings->exename, settings->process_name);
  launch_configured_process(*settings);

  console_line(BUILDER_LINE);
  shell::Builder builder;
  builder.on_window_event(hide_on_close);
  // An exception in the setup hook ends the process through fatal_error instead of reaching the
  // shell.
  builder.setup([hook_settings = std::move(hook_settings)](shell::App& app) -> Status {
    try {
      return setup_launcher(app, hook_settings);
    } catch (const std::exception& error) {
      shell::fatal_error(std::string("the setup hook panicked: ") + error.what());
    } catch (...) {
      shell::fatal_error("the setup hook panicked");
    }
  });
  shell::ApplicationContext context = build_context_on_thread(build_launcher_context);
  const Status ran = builder.run(std::move(context));
  // run() comes back only when the shell could not run at all.
  shell::fatal_error(std::string(SHELL_RUN_FAILED) + ": " + (ran ? std::string("it ended early") : ran.error()));
}

void launcher_main() {
  console_line(APP_STARTING_LINE);
  run_guarded_update_step(update_framework_startup_step);
  end_if_another_launcher_runs();
  console_line(SHELL_STARTING_LINE);
  run_launcher();
}

}  // namespace kalo::launcher
