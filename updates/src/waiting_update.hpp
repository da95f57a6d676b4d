// The steps around a waiting update that the manager and the start-up step
// share: its checks, the release tried in this run, the hand-over to the helper.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/updates/feed.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/layout.hpp"

namespace kalo::updates::detail {

// Hand-overs of one waiting record whose helpers began but never ended with
// an outcome (killed, or crashed mid-apply) before the record is given up.
inline constexpr int kHandOverLimit = 3;

bool same_release(const ReleaseRecord& a, const ReleaseRecord& b);
Status verify_newer(const InstallLayout& layout, const ReleaseRecord& release);
// The waiting archive still is what the record says, and newer than the installed version.
Status verify_waiting(const InstallLayout& layout, const ReleaseRecord& release);
// The release that an apply failed for earlier in this run, if any.
std::string& tried_in_this_run();
// Why that apply failed, as the helper reported it (empty when it did not).
std::string& tried_reason_in_this_run();
// Why the waiting record is not to be handed over again: its earlier
// hand-overs made no progress (`current` is where it was) and the helper
// never began, or began and ended without an outcome too often.
std::optional<std::string> stalled_hand_over(const InstallLayout& layout, const WaitingRecord& record);
// Notes the hand-over on the record, then starts the helper with the
// installation's lock, which it holds until it starts the program again, so no
// other start can apply or swap meanwhile. The helper is helper/'s copy, made
// the same as the running version's own first; that copy itself when helper/
// cannot be repaired or its copy does not start.
Status hand_over(const InstallLayout& layout, const WaitingRecord& record, const std::vector<std::string>& arguments,
                 const InstallLock& lock);

}  // namespace kalo::updates::detail
