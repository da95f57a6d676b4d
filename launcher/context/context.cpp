/*
 * Builds the launcher's application context from the data the build generates, then attaches the
 * shell's three page-side scripts to it.
 */
#include "kalo/launcher/context.hpp"

#include "generated_context.hpp"
#include "kalo/shell/page_scripts.hpp"

namespace kalo::launcher {

Result<shell::ApplicationContext> build_launcher_context() {
  auto built = shell::assemble_context(context::generated::generated_context());
  // A failed assembly is passed back unchanged and gets no scripts.
  if (!built) return built;
  // The order is global object, then notification, then opener; context_test expects exactly this
  // order.
  built->page_scripts = std::vector<std::string>{std::string(shell::global_object_script()),
                                                std::string(shell::notification_page_script()),
                                                std::string(shell::opener_page_script())};
  return built;
}

}  // namespace kalo::launcher
