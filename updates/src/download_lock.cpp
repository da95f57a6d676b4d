#include "download_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kalo/support/os_error.hpp"

namespace kalo::updates::detail {

Result<DownloadLock> DownloadLock::take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Cannot open " + path.string() + ": " + last_os_error_text());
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
