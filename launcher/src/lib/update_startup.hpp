// The update framework's start-up step, run before anything else of the
// launcher. It may end the process with status 0 (an installer lifecycle
// argument, or a waiting update that is being applied); otherwise it returns.
#pragma once

namespace kalo::launcher {

void update_framework_startup_step();

}  // namespace kalo::launcher
