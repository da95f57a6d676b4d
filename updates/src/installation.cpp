#include "kalo/updates/installation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "kalo/support/os_error.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockPollInterval{20};

}  // namespace

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

Result<InstallLock> InstallLock::take(const fs::path& root, std::chrono::milliseconds limit, bool* busy) {
  if (busy) *busy = false;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open " + root.string() + ": " + last_os_error_text());
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string error = last_os_error_text();
      ::close(fd);
      return fail("Cannot lock " + root.string() + ": " + error);
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      if (busy) *busy = true;
      return fail("Another update of " + root.string() + " is being applied");
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return InstallLock(fd);
}

Result<InstallLock> InstallLock::adopt(const fs::path& root) {
  struct stat handed {}, wanted {};
  if (::fstat(kHandedLockDescriptor, &handed) != 0 || ::stat(root.c_str(), &wanted) != 0 || !S_ISDIR(handed.st_mode) ||
      handed.st_dev != wanted.st_dev || handed.st_ino != wanted.st_ino)
    return fail("No lock was handed over");
  // On the open folder that was handed over the lock is ours already, and
  // taking it again succeeds at once; it fails when another process holds it.
  if (::flock(kHandedLockDescriptor, LOCK_EX | LOCK_NB) != 0) return fail("The handed-over lock is not held");
  ::fcntl(kHandedLockDescriptor, F_SETFD, FD_CLOEXEC);
  return InstallLock(kHandedLockDescriptor);
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<fs::path> program_inside(const fs::path& version_folder, const std::string& exe) {
  std::error_code ec;
  const fs::path folder = fs::canonical(version_folder, ec);
  if (ec) return fail("Cannot resolve " + version_folder.string() + ": " + ec.message());
  const fs::path program = fs::canonical(folder / exe, ec);
  if (ec) return fail("The version has no program at " + exe);
  if (!is_inside(program, folder) || program == folder) return fail("The program " + exe + " leads outside its version folder");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("The version has no program at " + exe);
  return program;
}

Status exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::string path = program.string();
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv(path.c_str(), argv.data());
  return fail("cannot start " + path + ": " + last_os_error_text());
}

Status check_version_folder(const fs::path& folder, const std::string& id) {
  auto manifest = read_manifest(folder);
  if (!manifest) return fail(manifest.error());
  if (manifest->id != id) return fail("The version folder belongs to another application: " + manifest->id);
  if (manifest->version != folder.filename().string()) return fail("The version folder does not match its manifest");
  if (auto program = program_inside(folder, manifest->exe); !program) return fail(program.error());
  return success();
}

Result<bool> repair_current(const fs::path& root, const std::string& id) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (!ec && target.parent_path() == "versions" && check_version_folder(root / target, id)) return false;
  std::optional<shell::SemanticVersion> best;
  std::string best_name;
  for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto version = shell::SemanticVersion::parse(name);
    if (!version || !check_version_folder(it->path(), id)) continue;
    if (!best || compare_versions(*version, *best) > 0) {
      best = *version;
      best_name = name;
    }
  }
  if (!best) return fail("No complete version is installed in " + root.string());
  if (auto s = swap_current(root, best_name); !s) return fail(s.error());
  return true;
}

void remove_stray_install_files(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(kStagingPrefix)) fs::remove_all(it->path(), ignored);
  }
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(kCurrentSwapPrefix)) fs::remove(it->path(), ignored);
  }
}

}  // namespace kalo::updates
