#include "kalo/support/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kalo {

// errno is kept: an owner that goes out of scope between a failed call and
// the read of that call's errno must not change it.
void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  const int saved = errno;
  ::close(old);
  errno = saved;
}

bool UniqueFd::close() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) {
    errno = EBADF;
    return false;
  }
  return ::close(old) == 0;
}

}  // namespace kalo
