// The updater's application context.
#pragma once

#include "kalo/shell/context.hpp"

namespace kalo::updater::context {

// Assembles the updater's ApplicationContext from its built-in data. Throws
// kalo::shell::ContextError when a built-in value does not parse (never with a correct build).
kalo::shell::ApplicationContext inner();

}  // namespace kalo::updater::context
