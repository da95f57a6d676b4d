/*
 * Defines build_launcher_context so that every call throws shell::ContextError instead of
 * returning a context.
 */
#include "kalo/launcher/context.hpp"

namespace kalo::launcher {

shell::ApplicationContext build_launcher_context() { throw shell::ContextError("the launcher's context is not built yet"); }

}  // namespace kalo::launcher
