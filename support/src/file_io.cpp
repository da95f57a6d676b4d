#include "kalo/support/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "kalo/support/os_error.hpp"

namespace kalo {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return success();
}

}  // namespace kalo
