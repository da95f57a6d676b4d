// Ordering of release versions by semantic-version precedence.
#pragma once

#include <string_view>

#include "kalo/shell/semver.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updates {

// Negative, zero or positive as a is older than, as new as, or newer than b.
// Build metadata does not count; a pre-release is older than its release.
int compare_versions(const shell::SemanticVersion& a, const shell::SemanticVersion& b);

}  // namespace kalo::updates
