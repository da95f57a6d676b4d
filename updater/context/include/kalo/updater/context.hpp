// The updater's application context.
#pragma once

#include "kalo/shell/context.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updater::context {

// Assembles the updater's ApplicationContext from its built-in data; a failure
// names the built-in value that does not parse (never with a correct build).
kalo::Result<kalo::shell::ApplicationContext> inner();

}  // namespace kalo::updater::context
