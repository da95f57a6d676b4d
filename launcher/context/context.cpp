#include "kalo/launcher/context.hpp"

#include "generated.hpp"
#include "kalo/shell/page_scripts.hpp"

namespace kalo::launcher {

using shell::ContextError;

shell::ApplicationContext build_launcher_context() {
  namespace generated = context::generated;
  shell::ApplicationContext built;

  // Configuration with window `main` and the bundle section, assembled directly.
  built.configuration = generated::shell_configuration();
  built.page_files = generated::page_files;

  const auto& config = built.configuration;
  auto version = shell::SemanticVersion::parse(config.version.value_or(""));
  if (!version) throw ContextError(version.error());
  built.package = shell::PackageInformation{config.product_name.value_or(std::string(generated::program_name)),
                                            std::move(*version), generated::package_authors,
                                            generated::package_description, generated::program_name};

  // Compiles the capability's window patterns; the built-in "main" always compiles.
  auto resolved = generated::resolved_permissions();
  if (!resolved) throw ContextError(resolved.error());
  built.permissions = shell::PermissionAuthority(generated::permission_manifests(), std::move(*resolved));

  built.window_icon = generated::window_icon;
  built.page_scripts = std::vector<std::string>{std::string(shell::global_object_script()),
                                                std::string(shell::notification_page_script()),
                                                std::string(shell::opener_page_script())};
  return built;
}

}  // namespace kalo::launcher
