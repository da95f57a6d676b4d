// The steps around a waiting update that the manager and the start-up step
// share: its checks, the release tried in this run, the helper's start.
#pragma once

#include <string>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/updates/feed.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/layout.hpp"

namespace kalo::updates::detail {

bool same_release(const ReleaseRecord& a, const ReleaseRecord& b);
Status verify_newer(const InstallLayout& layout, const ReleaseRecord& release);
// The waiting archive still is what the record says, and newer than the installed version.
Status verify_waiting(const InstallLayout& layout, const ReleaseRecord& release);
// The release that an apply failed for earlier in this run, if any.
std::string& tried_in_this_run();
// The helper gets the installation's lock with it and holds it until it starts
// the program again, so no other start can apply or swap meanwhile.
Status start_helper(const InstallLayout& layout, const std::vector<std::string>& arguments, const InstallLock& lock);

}  // namespace kalo::updates::detail
