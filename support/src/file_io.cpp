#include "kalo/support/file_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo {
namespace {

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Blocks SIGPIPE on this thread; true when it was blocked already.
bool block_sigpipe() {
  const sigset_t pipe = sigpipe_only();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  return sigismember(&before, SIGPIPE) == 1;
}

// Takes a SIGPIPE that a write raised while the signal was blocked, then
// unblocks it. The signal was not blocked before, so none was pending then:
// any pending now is the write's own.
void unblock_sigpipe(bool take_raised) {
  const sigset_t pipe = sigpipe_only();
  const int saved = errno;
  if (take_raised) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  errno = saved;
}

}  // namespace

SigpipeBlock::SigpipeBlock() noexcept : was_blocked_(block_sigpipe()) {}

SigpipeBlock::~SigpipeBlock() {
  if (!was_blocked_) unblock_sigpipe(true);
}

Status write_all(int fd, std::string_view bytes) {
  // The kernel raises SIGPIPE together with EPIPE (after a short write to a
  // pipe too, the next write meets EPIPE), so only then is there one to take.
  const bool was_blocked = block_sigpipe();
  bool raised = false;
  Status status = success();
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      raised = errno == EPIPE;
      status = fail(last_os_error_text());
      break;
    }
    if (written == 0) {
      status = fail("failed to write whole buffer");
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (!was_blocked) unblock_sigpipe(raised);
  return status;
}

Result<std::string, ReadFault> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Failure{ReadFault::open};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Failure{ReadFault::not_regular};
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{ReadFault::read};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return Failure{ReadFault::too_large};
  }
}

}  // namespace kalo
