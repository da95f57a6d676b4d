// The launcher's application context, assembled from data fixed at build time.
#pragma once

#include "kalo/shell/context.hpp"
#include "kalo/support/result.hpp"

namespace kalo::launcher {

// A failure names the built-in value that does not convert (it cannot with the
// built-in data); called on the start-up's context thread.
Result<shell::ApplicationContext> build_launcher_context();

}  // namespace kalo::launcher
