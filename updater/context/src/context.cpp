#include "kalo/updater/context.hpp"

#include "generated_context.hpp"

namespace kalo::updater::context {

shell::ApplicationContext inner() { return shell::assemble_context(generated::generated_context()); }

}  // namespace kalo::updater::context
