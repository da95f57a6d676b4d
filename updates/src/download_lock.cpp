#include "download_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::updates::detail {

namespace {

// Never through a link, and never waiting on a FIFO for a writer.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// A link, folder, FIFO or socket in the lock file's place seen in a row
// before the lock is given up (each one is moved aside first).
constexpr int kAttempts = 4;

// Something that is not a regular file in the lock file's place (a person's, a
// restored backup's) would stop every download, or let a second program run:
// it is moved aside, beside it and never followed, as a `current` that is a
// folder is, and a new lock file is made. One that is gone meanwhile was moved
// by another process.
Status move_aside(const std::filesystem::path& path) {
  const std::string base = path.string() + std::string(kLockAsideInfix) + std::to_string(::time(nullptr)) + "-" +
                           std::to_string(::getpid());
  // An earlier one of this second is not replaced.
  std::string aside = base;
  struct stat st {};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT)
    return fail("Cannot move " + path.string() + ", which is not a regular file, aside: " + last_os_error_text());
  return success();
}

}  // namespace

Result<UniqueFd> open_lock_file(const std::filesystem::path& path, std::string_view use) {
  UniqueFd fd;
  for (int attempt = 0; attempt < kAttempts && !fd; ++attempt) {
    // Looked at before it is opened: a device is never opened.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      if (auto moved = move_aside(path); !moved) return fail(moved.error());
      continue;
    }
    fd.reset(::open(path.c_str(), O_RDONLY | kOpenFlags));
    if (!fd && errno == ENOENT) {
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0644));
      if (!fd && errno == EEXIST) continue;  // made by another process meanwhile
    }
    if (!fd && (errno == ELOOP || errno == ENXIO)) continue;  // replaced meanwhile by a link or a socket
    if (!fd) return fail("Cannot open " + path.string() + ": " + last_os_error_text());
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
  }
  if (!fd) return fail("Cannot use " + path.string() + " as " + std::string(use) + ": it is not a regular file");
  return fd;
}

bool is_file_at(int fd, const std::filesystem::path& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

Result<DownloadLock> DownloadLock::take(const std::filesystem::path& path) {
  // flock needs no write access: an existing file is opened for reading, so a
  // lock file that another user left (a start under sudo) still serves.
  auto fd = open_lock_file(path, "the download's lock");
  if (!fd) return fail(fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return fail("Another download of an update is in progress");
  return DownloadLock(std::move(*fd));
}

}  // namespace kalo::updates::detail
