#include "kalo/updater/context.hpp"

#include "generated.hpp"

namespace kalo::updater::context {

using shell::ContextError;

shell::ApplicationContext inner() {
  shell::ApplicationContext context;

  context.configuration = generated::shell_configuration();
  if (const auto& url = context.configuration.dev_server_url) {
    if (auto checked = shell::check_absolute_url(*url); !checked) throw ContextError(checked.error());
  }

  context.page_files = generated::page_files;

  const auto& config = context.configuration;
  auto version = shell::SemanticVersion::parse(config.version.value_or(""));
  if (!version) throw ContextError(version.error());
  context.package = shell::PackageInformation{config.product_name.value_or(std::string(generated::program_name)),
                                              std::move(*version), generated::package_authors,
                                              generated::package_description, generated::program_name};

  auto resolved = generated::resolved_permissions();
  if (!resolved) throw ContextError(resolved.error());
  context.permissions = shell::PermissionAuthority(generated::permission_manifests(), std::move(*resolved));

  context.window_icon = generated::window_icon;
  return context;
}

}  // namespace kalo::updater::context
