// What the build generates from this folder's files (see CMakeLists.txt).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kalo/shell/context.hpp"

namespace kalo::launcher::context::generated {

// Declared only; each definition comes from the build's generated sources.
extern const kalo::shell::ShellAssetTable page_files;
extern const kalo::shell::IconImage window_icon;
// A function, so it returns a newly built configuration on each call, unlike the constants above.
kalo::shell::ShellConfiguration shell_configuration();
extern const std::string_view package_authors;
extern const std::string_view package_description;
extern const std::string_view program_name;
// Keyed by string in a std::map, so iteration runs in sorted key order.
std::map<std::string, kalo::shell::PermissionManifest> permission_manifests();
// Returns a Result, so resolving permissions can fail, unlike the other accessors here.
kalo::Result<kalo::shell::ResolvedPermissionSet> resolved_permissions();

}  // namespace kalo::launcher::context::generated
