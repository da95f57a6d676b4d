// Start-up of kalo-launcher: the update framework's step under a guard, the
// settings, the configured program, then the shell with the window-close policy
// and the setup hook.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "kalo/shell/app.hpp"
#include "kalo/shell/context_thread.hpp"

namespace kalo::launcher {

inline constexpr std::string_view APP_STARTING_LINE = "🚀 Application starting...";
inline constexpr std::string_view UPDATE_HOOKS_LINE = "🎣 Initializing update framework hooks...";
inline constexpr std::string_view UPDATE_HOOKS_DONE_LINE = "✅ Update framework hooks completed.";
inline constexpr std::string_view UPDATE_HOOKS_PANIC_LINE = "❌ Update framework hook panicked: Any { .. }";
inline constexpr std::string_view SHELL_STARTING_LINE = "🌟 Starting the application shell...";
inline constexpr std::string_view LIB_STARTING_LINE = "🚀 KALOLauncher lib starting...";
inline constexpr std::string_view BUILDER_LINE = "🏗️ Initializing the shell builder...";
inline constexpr std::string_view CONTEXT_PANIC_LINE = "the generated application context panicked during its creation";
inline constexpr std::string_view SHELL_RUN_FAILED = "error while running the application shell";
inline constexpr std::string_view CONTEXT_THREAD_NAME = "launcher-context";
inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = shell::kContextThreadStackBytes;

// The program's entry point. Returns only when the update step and the shell
// never took the process over, which does not happen in practice.
void launcher_main();

// Settings, kill, start, then the shell's event loop on the main thread; never
// returns (the process ends with the status of its exit path).
[[noreturn]] void run_launcher();

// The window-event handler: every close request becomes a hide.
void hide_on_close(const shell::Window& window, shell::WindowEvent& event);

// Runs `step` between the 🎣 and ✅ lines; anything it throws is reported with
// the ❌ line on standard error and start-up goes on.
void run_guarded_update_step(const std::function<void()>& step);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread that
// cannot start is a fatal error; a build that throws is reported on its thread,
// then CONTEXT_PANIC_LINE ends the process. Both with status 101.
shell::ApplicationContext build_context_on_thread(const shell::ContextBuilder& build);

}  // namespace kalo::launcher
