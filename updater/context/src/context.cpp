/*
 * Passes the generated built-in data to the shell's assembler and returns its result.
 */
#include "kalo/updater/context.hpp"

#include "generated_context.hpp"

namespace kalo::updater::context {

Result<shell::ApplicationContext> inner() { return shell::assemble_context(generated::generated_context()); }

}  // namespace kalo::updater::context
