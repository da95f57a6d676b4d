// One running program per installation and user: the program holds a lock on a
// file of its user in the installation's root for as long as it runs (flock;
// the kernel lets go of it when the process ends, however it ends). The helper
// starts the new version only after the old process has ended, so an update's
// restart never meets the old holder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::updates {

// <root>/running-<uid>.lock
inline constexpr std::string_view kRunningLockPrefix = "running-";
inline constexpr std::string_view kRunningLockSuffix = ".lock";
// How long an uninstall waits for a running program to end after SIGTERM.
inline constexpr std::chrono::milliseconds kRunningEndWait{30'000};

std::filesystem::path running_lock_file(const std::filesystem::path& root, uid_t uid);

enum class RunClaim {
  first,         // this process holds the lock now, until it ends
  another_runs,  // another process of this user holds it
  unavailable,   // no lock could be had (another user's installation): the program runs without one
};

// Takes this user's lock of the installation at root, kept open (close-on-exec)
// for the rest of the process. A link, folder, FIFO or other file that is not a
// regular file in the lock file's place is moved aside (as the packages
// folder's lock is) and a lock file made.
RunClaim claim_running(const std::filesystem::path& root);

// The processes that hold an installation's running lock (its flock, not just
// the file open), of any user, as far as this process may see their
// descriptors; never this process.
std::vector<pid_t> running_lock_holders(const std::filesystem::path& root,
                                        const std::filesystem::path& process_table = "/proc");

// Sends SIGTERM to each process and waits up to `limit` for all of them to end.
// Fails naming those still running, or one the signal could not reach.
Status end_processes(const std::vector<pid_t>& processes, std::chrono::milliseconds limit);

}  // namespace kalo::updates
