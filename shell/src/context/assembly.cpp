/*
 * Builds the running program's ApplicationContext from the generated context in a fixed order:
 * configuration, page files, package information, permissions, then the window icon. Each step
 * that can fail returns at once, so a failed result never carries a partly filled context.
 */
#include "kalo/shell/context_assembly.hpp"

#include <utility>

namespace kalo::shell {

Result<ApplicationContext> assemble_context(const GeneratedContext& generated) {
  ApplicationContext context;

  context.configuration = generated.shell_configuration();
  // Only a configured development server address is checked; having none passes.
  if (const auto& url = context.configuration.dev_server_url) {
    if (auto checked = check_absolute_url(*url); !checked) return fail(checked.error());
  }

  context.page_files = generated.page_files;

  const auto& config = context.configuration;
  auto version = SemanticVersion::parse(config.version.value_or(""));
  if (!version) return fail(version.error());
  context.package = PackageInformation{config.product_name.value_or(std::string(generated.program_name)),
                                       std::move(*version), generated.package_authors,
                                       generated.package_description, generated.program_name};

  // Compiles the capability's window patterns.
  auto resolved = generated.resolved_permissions();
  if (!resolved) return fail(resolved.error());
  context.permissions = PermissionAuthority(generated.permission_manifests(), std::move(*resolved));

  context.window_icon = generated.window_icon;
  return context;
}

}  // namespace kalo::shell
