#include "update_startup.hpp"

namespace kalo::launcher {

// Stand-in until the update framework lands: nothing is waiting, no lifecycle call.
void update_framework_startup_step() {}

}  // namespace kalo::launcher
