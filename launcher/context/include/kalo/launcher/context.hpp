// The launcher's application context, assembled from data fixed at build time.
#pragma once

#include "kalo/shell/context.hpp"

namespace kalo::launcher {

// Throws shell::ContextError when a built-in value does not convert (it cannot
// with the built-in data); called on the start-up's context thread.
shell::ApplicationContext build_launcher_context();

}  // namespace kalo::launcher
