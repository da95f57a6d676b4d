#include "kalo/updates/running_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/installation.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

// Called through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool is_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path running_lock_file(const fs::path& root, uid_t uid) {
  return root / (std::string(kRunningLockPrefix) + std::to_string(uid) + std::string(kRunningLockSuffix));
}

RunClaim claim_running(const fs::path& root) {
  static int held = -1;
  if (held >= 0) return RunClaim::first;
  // Another user (root under sudo) leaves no file in the owner's installation.
  if (!check_owner(root)) return RunClaim::unavailable;
  const fs::path file = running_lock_file(root, ::getuid());
  // Never through a link, and never waiting on something that is no file.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd) return RunClaim::unavailable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RunClaim::unavailable;
  int error = 0;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    break;
  }
  if (error != 0) return error == EWOULDBLOCK ? RunClaim::another_runs : RunClaim::unavailable;
  // Never closed: the claim lasts as long as the process, and the system
  // drops the lock when the process ends.
  held = fd.release();
  return RunClaim::first;
}

std::vector<pid_t> running_lock_holders(const fs::path& root, const fs::path& process_table) {
  std::set<std::pair<dev_t, ino_t>> locks;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRunningLockPrefix) || !name.ends_with(kRunningLockSuffix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) locks.insert({st.st_dev, st.st_ino});
  }
  std::vector<pid_t> holders;
  if (locks.empty()) return holders;
  const pid_t self = ::getpid();
  // Processes come and go while the table is read: every step takes an error code.
  for (auto it = fs::directory_iterator(process_table, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string number = it->path().filename().string();
    if (!is_number(number)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(number));
    if (pid == self) continue;
    std::error_code unread;
    for (auto fd = fs::directory_iterator(it->path() / "fd", unread); !unread && fd != fs::directory_iterator();
         fd.increment(unread)) {
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0 && locks.count({st.st_dev, st.st_ino})) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

Status end_processes(const std::vector<pid_t>& processes, std::chrono::milliseconds limit) {
  // A pidfd pins each process: the signal and the wait cannot reach a later
  // process that reuses its number.
  std::vector<std::pair<pid_t, UniqueFd>> running;
  for (const pid_t pid : processes) {
    UniqueFd fd(open_pidfd(pid));
    if (!fd) continue;  // ended already
    if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
      return fail("Cannot end process " + std::to_string(pid) + ": " + last_os_error_text());
    running.emplace_back(pid, std::move(fd));
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!running.empty()) {
    std::vector<pollfd> waits;
    for (const auto& [pid, fd] : running) waits.push_back({fd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = ::poll(waits.data(), waits.size(), static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (n < 0 && errno != EINTR) break;
    // The pidfds of the processes that ended close with the old list.
    std::vector<std::pair<pid_t, UniqueFd>> still;
    for (std::size_t i = 0; i < waits.size(); ++i)
      if (waits[i].revents == 0) still.push_back(std::move(running[i]));
    running = std::move(still);
  }
  if (running.empty()) return success();
  std::string names;
  for (const auto& [pid, fd] : running) names += (names.empty() ? "" : ", ") + std::to_string(pid);
  const std::string within =
      limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
  return fail("Process " + names + " did not end within " + within + " after SIGTERM");
}

}  // namespace kalo::updates
