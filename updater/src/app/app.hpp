// Start-up of kalo-firmware-updater: `run` builds the shell and hands it the main
// thread; `setup_app` starts the HTTP server, hides the window and opens the browser.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "app_state.hpp"
#include "browser.hpp"
#include "kalo/shell/app.hpp"
#include "kalo/shell/context_thread.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updater {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr int STARTUP_FAILURE_STATUS = 101;
inline constexpr std::string_view CONTEXT_THREAD_NAME = "create-context";
inline constexpr std::string_view CONTEXT_FAILED_LINE = "the generated application context failed during its creation";
inline constexpr std::string_view SHELL_RUN_FAILED = "failed to run the shell application";

// Never returns: the shell's event loop keeps the main thread until the user quits,
// and a failed start-up ends the process with STARTUP_FAILURE_STATUS. The setup
// hook opens the interface with `launch` (platform_browser_launch() in use). One
// copy runs per user session: a later start has the running copy open the
// interface again with its `launch` and ends with status 0.
[[noreturn]] void run(BrowserLaunch launch);

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A thread that
// cannot start ends the process with the fatal-error report; a build that throws
// is reported on its own thread, then CONTEXT_FAILED_LINE ends the process. Both
// with STARTUP_FAILURE_STATUS.
kalo::shell::ApplicationContext build_context(const kalo::shell::ContextBuilder& build);

// The setup hook: spawns the server task, hides window "main", opens the browser.
kalo::Status setup_app(kalo::shell::App& app, std::shared_ptr<AppState> state, const BrowserLaunch& launch);

}  // namespace kalo::updater
