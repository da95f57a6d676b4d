// What keeps an installation startable: one apply at a time, `current` that
// always names a complete version, and programs started only from inside their
// own version folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/layout.hpp"

namespace kalo::updates {

// How long a program that starts during an apply waits for it to end.
inline constexpr std::chrono::milliseconds kApplyWait{60'000};
// The descriptor on which the apply helper receives the installation's lock.
inline constexpr int kHandedLockDescriptor = 3;
// Names of what an extraction (in versions/) and a swap of `current` (in the
// root) write before they rename it into place; a killed process leaves them.
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kCurrentSwapPrefix = "current.new-";
// What the helper's copy is written as before it is renamed into place.
inline constexpr std::string_view kHelperTempSuffix = ".new";
// Where a `current` that is a real folder (a backup restored without its
// links) is moved to, beside it, so that `current` can be a link again.
inline constexpr std::string_view kCurrentFolderAsidePrefix = "current.folder-";
// Where a version keeps its own copy of the helper.
inline constexpr std::string_view kVersionHelperPath = "bin/kalo-update-helper";

enum class InstallFault;

// Whether path lies inside folder, by their parts (both resolved or both lexical).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// An exclusive lock on an installation (a lock on its root folder itself, so it
// can be had where nothing can be written). Every apply and every extraction
// into versions/ holds it; it is released when its descriptor closes.
class InstallLock {
 public:
  // Waits up to `limit` (zero: not at all). `busy`, when given, tells whether
  // a failure was another holder.
  static Result<InstallLock> take(const std::filesystem::path& root, std::chrono::milliseconds limit,
                                  bool* busy = nullptr);
  // The lock handed over on kHandedLockDescriptor when that descriptor is the
  // root folder's and holds it; marked close-on-exec, so starting the program
  // releases it.
  static Result<InstallLock> adopt(const std::filesystem::path& root);
  int fd() const { return fd_.get(); }

 private:
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The program of a version folder, resolved, when it is an executable regular
// file and every link on its way stays inside the folder.
Result<std::filesystem::path> program_inside(const std::filesystem::path& version_folder, const std::string& exe);

// Replaces this process with program, given arguments and this environment;
// returns only when it cannot be started, with the system's reason.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A version folder whose manifest reads, names this id and the folder's own
// version, and whose program is there.
Status check_version_folder(const std::filesystem::path& folder, const std::string& id);

// Points `current` at the newest complete version folder when it names none
// (with one rename); a `current` that is a real folder is moved aside first.
// True when it was changed; fails when no complete version is installed. Call
// it with the lock held.
Result<bool> repair_current(const std::filesystem::path& root, const std::string& id);

// Removes what extractions, swaps and helper copies of processes that no
// longer run left in versions/, helper/ and the root. Call it with the lock held.
void remove_stray_install_files(const std::filesystem::path& root);

// Makes helper/ hold the same helper as the version folder's own copy, written
// to disk (the file, then its folder) before it is renamed into place; nothing
// when it does already or the version has none. A failure is the disk's.
// Call it with the lock held.
Status install_helper(const std::filesystem::path& root, const std::filesystem::path& version_folder,
                      InstallFault* fault = nullptr);

// Whether the process's user owns the installation's root; only the owner
// updates it, so nothing another user runs leaves files the owner cannot
// replace. Fails with the text that says whose it is.
Status check_owner(const std::filesystem::path& root);

}  // namespace kalo::updates
