// The update framework's start-up step, run before anything else of the
// launcher. It may end the process with status 0 (an installer lifecycle
// argument, or a waiting update that is being applied); otherwise it returns.
#pragma once

#include <string_view>

namespace kalo::launcher {

void update_framework_startup_step();

inline constexpr std::string_view ANOTHER_LAUNCHER_RUNS_LINE = "🚪 Another KALOLauncher of this installation (";
inline constexpr std::string_view ANOTHER_LAUNCHER_RUNS_SUFFIX = ") is running for this user; this start ends.";

// After the start-up step: one launcher per installation and user. A start
// that finds another one running ends with status 0 and one line saying so.
void end_if_another_launcher_runs();

}  // namespace kalo::launcher
