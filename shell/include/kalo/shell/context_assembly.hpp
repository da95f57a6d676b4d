// A program's ApplicationContext put together from what the build generated
// out of its context folder (kalo_generate_context). Runs on the context
// thread; a configuration that does not hold (version, development address,
// window patterns) is a failure with the parser's text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kalo/shell/context.hpp"

namespace kalo::shell {

// The generated pieces, as the header that kalo_generate_context writes
// gathers them (generated_context()).
struct GeneratedContext {
  const ShellAssetTable& page_files;
  const IconImage& window_icon;
  ShellConfiguration (*shell_configuration)();
  std::string_view package_authors;
  std::string_view package_description;
  std::string_view program_name;
  std::map<std::string, PermissionManifest> (*permission_manifests)();
  Result<ResolvedPermissionSet> (*resolved_permissions)();
};

Result<ApplicationContext> assemble_context(const GeneratedContext& generated);

}  // namespace kalo::shell
