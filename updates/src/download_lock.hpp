// The packages folder's lock: one download of an update at a time. Also the
// opening of a lock file that no link, folder or FIFO in its place can switch
// off, which the running lock shares.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "kalo/support/result.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::updates::detail {

// What a link, folder or other file that is not a regular file in the lock
// file's place is renamed to, beside it, followed by the time and process id.
inline constexpr std::string_view kLockAsideInfix = ".aside-";

// The regular file at path, opened for a lock (made, mode 0644, when missing;
// an existing one is opened for reading, which flock needs no more than).
// Never through a link and never waiting on a FIFO: a link, folder, FIFO or
// socket in its place is moved aside first (kLockAsideInfix) and left as it
// was. `use` names the lock in the error ("the download's lock").
Result<UniqueFd> open_lock_file(const std::filesystem::path& path, std::string_view use);

// Whether the open file is still the one at path: a lock on a file that was
// renamed or removed after it was opened is found by no other process.
bool is_file_at(int fd, const std::filesystem::path& path);

// An exclusive hold on the packages folder's lock file for one download.
class DownloadLock {
 public:
  static Result<DownloadLock> take(const std::filesystem::path& path);
  DownloadLock(DownloadLock&& other) noexcept = default;
  DownloadLock& operator=(DownloadLock&&) = delete;

 private:
  explicit DownloadLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kalo::updates::detail
