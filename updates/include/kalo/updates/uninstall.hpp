// Removing an installation: the program's own uninstall call, its running
// copies ended, the menu entry and icons that install wrote, then the
// installation's folder.
#pragma once

#include <chrono>
#include <filesystem>

#include "kalo/support/result.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/running_lock.hpp"

namespace kalo::updates {

// The installation in data_home to remove: that of the helper at
// `helper_executable` when it lies in one (helper/ or a version's bin/),
// else the only one there is. Fails when there is none, or several.
Result<std::filesystem::path> find_installation(const std::filesystem::path& data_home,
                                                const std::filesystem::path& helper_executable);

// How long the current version's uninstall call may take before it is ended
// and the removal goes on: a program that ignores the argument and runs on
// must not hold the uninstall up.
inline constexpr std::chrono::milliseconds kUninstallCallLimit{10'000};

struct UninstallOptions {
  std::chrono::milliseconds lock_wait = kApplyWait;    // for an apply that runs
  std::chrono::milliseconds end_wait = kRunningEndWait;  // for running copies after SIGTERM
  std::chrono::milliseconds call_limit = kUninstallCallLimit;  // for the uninstall call
};

// With the installation's lock held: calls the current version with
// "--uninstall <version>" (a failure of that call, or one that does not end
// within its limit, is reported and removal goes on), ends the programs that
// hold its running lock (SIGTERM, then waits), removes the menu entry and icons
// that install wrote into data_home (and the icon folders left empty), then the
// installation's folder. Says each thing it removed on standard output. Stops,
// and keeps the folder, when a running copy does not end or a file stays, or
// the files install wrote cannot be told.
Status uninstall_application(const std::filesystem::path& root, const std::filesystem::path& data_home,
                             const UninstallOptions& options = {});

}  // namespace kalo::updates
