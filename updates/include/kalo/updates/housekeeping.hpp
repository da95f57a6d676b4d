// What keeps an installation from growing over years of updates: version
// folders older than the fallback, archives that no record names, and the
// temporary records of a writer that was killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "kalo/updates/layout.hpp"

namespace kalo::updates {

// The lifecycle argument a version is called with, followed by its own
// version, before its folder is removed.
inline constexpr std::string_view kObsoleteArgument = "--obsolete";
// How long that call may take before it is ended and the folder removed all
// the same: a version that hangs there must not hold the new one's start.
inline constexpr std::chrono::milliseconds kObsoleteCallLimit{10'000};

// Keeps the version that `current` names and the newest complete one below it
// (the fallback) and removes every other version folder below `current`: its
// program is called with kObsoleteArgument first, then the folder goes as a
// failed extraction does (whatever its modes, never through a link). A folder
// that cannot be removed stays and goes at a later call; nothing here fails.
// Versions newer than `current` (an installation made older by hand) and
// anything in versions/ that is not a version folder are left as they are.
// Nothing is removed while `current` names no complete version. Call it with
// the installation's lock held.
void remove_obsolete_versions(const std::filesystem::path& root, const std::string& id,
                              std::chrono::milliseconds call_limit = kObsoleteCallLimit);

// Removes the regular files in packages/ that are neither a state file of the
// folder nor the archive that the waiting or the failed record names: archives
// of a waiting update that a newer download replaced. Nothing is removed while
// a record is there that cannot be read. Call it with the download's lock held.
void remove_unrecorded_archives(const InstallLayout& layout);

// Before an apply, with the installation's lock held: unrecorded archives
// (when no download runs) and obsolete versions go, so that a nearly full disk
// has room for the new version.
void make_room_for_apply(const InstallLayout& layout);

// At a start, with the installation's lock held: removes the temporary files
// of waiting and failed records whose writer was killed before its rename.
// Nothing is removed while a download runs (it may be writing its record).
void remove_stray_records(const InstallLayout& layout);

}  // namespace kalo::updates
