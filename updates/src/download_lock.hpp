// The packages folder's lock: one download of an update at a time.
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
