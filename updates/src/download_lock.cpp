#include "download_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kalo/support/os_error.hpp"

namespace kalo::updates::detail {

namespace {

// Never through a link, and never waiting on a FIFO for a writer.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

Result<DownloadLock> DownloadLock::take(const std::filesystem::path& path) {
  // flock needs no write access: an existing file is opened for reading, so a
  // lock file that another user left (a start under sudo) still serves.
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // made by another process meanwhile
    }
    if (fd < 0) break;
  }
  if (fd < 0) {
    if (errno == ELOOP) return fail("Cannot open " + path.string() + ": it is a symbolic link, which is not followed");
    return fail("Cannot open " + path.string() + ": " + last_os_error_text());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Cannot use " + path.string() + " as the download's lock: it is not a regular file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail("Another download of an update is in progress");
  }
  return DownloadLock(fd);
}

DownloadLock::~DownloadLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kalo::updates::detail
