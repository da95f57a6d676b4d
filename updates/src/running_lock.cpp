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
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "download_lock.hpp"
#include "lifecycle_call.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/installation.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

// Lock files replaced under a start before it holds one.
constexpr int kClaimAttempts = 4;

// Called through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool is_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the open file that a process's descriptor names holds a flock: the
// system lists the locks of that open file (shared by a fork, never by another
// open of the same file) as "lock:" lines of the descriptor's fdinfo. A
// process that only reads the lock file holds none.
bool holds_flock(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) return true;
  return false;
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
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    // A folder, link or FIFO in the file's place would switch the rule off:
    // it is moved aside and a lock file of its own is made.
    auto fd = detail::open_lock_file(file, "the running lock");
    if (!fd) return RunClaim::unavailable;
    int error = 0;
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (error != 0) return error == EWOULDBLOCK ? RunClaim::another_runs : RunClaim::unavailable;
    if (!detail::is_file_at(fd->get(), file)) continue;  // moved or removed after it was opened
    // Never closed: the claim lasts as long as the process, and the system
    // drops the lock when the process ends.
    held = fd->release();
    return RunClaim::first;
  }
  return RunClaim::unavailable;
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
      if (::stat(fd->path().c_str(), &st) == 0 && locks.count({st.st_dev, st.st_ino}) &&
          holds_flock(it->path() / "fdinfo" / fd->path().filename())) {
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
  return fail("Process " + names + " did not end within " + detail::limit_text(limit) + " after SIGTERM");
}

}  // namespace kalo::updates
