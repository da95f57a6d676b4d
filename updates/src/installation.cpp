/*
 * Looks after an installation root that holds versions/, a current link and helper/. InstallLock
 * keeps one update at a time with a flock on the open root folder: take polls for it up to a
 * limit, and adopt accepts one handed over on a fixed descriptor. program_inside resolves a
 * version's program and refuses any path that leaves the version folder. check_version_folder
 * builds on read_manifest and program_inside, and repair_current uses it to point current at the
 * newest complete version. The remaining functions clear what interrupted steps leave behind,
 * check the root's owner and copy the update helper so a power cut cannot leave it half written.
 */
#include "kalo/updates/installation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

// Pause between non-blocking flock tries in InstallLock::take.
constexpr std::chrono::milliseconds kLockPollInterval{20};

// Whether two regular files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  const UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  // Unopenable files, files that are not regular and files of different sizes are never compared
  // byte by byte.
  bool same = fa && fb;
  struct stat sa {}, sb {};
  same = same && ::fstat(fa.get(), &sa) == 0 && ::fstat(fb.get(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
    if (na <= 0) {
      same = na == 0;
      break;
    }
    // read may return fewer bytes than asked, so b is read until it has as many bytes as this
    // chunk of a.
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::read(fb.get(), bb.data() + nb, static_cast<std::size_t>(na - nb));
      // An error or an early end of b leaves nb below na, and the files count as different.
      if (n <= 0) break;
      nb += n;
    }
    same = nb == na && std::equal(ba.begin(), ba.begin() + na, bb.begin());
  }
  return same;
}

Status helper_copy_fault(const std::string& error, InstallFault* fault) {
  if (fault) *fault = InstallFault::disk;
  return fail("Cannot install the update helper: " + error);
}

// Copies source to target through a file beside it, on disk before the rename
// and the rename on disk after it: a power cut leaves the old helper or the new
// one, never an empty file.
Status write_durably(const fs::path& source, const fs::path& target, InstallFault* fault) {
  // The temporary file sits beside the target, so the rename stays within one filesystem.
  const fs::path temp = target.string() + std::string(kHelperTempSuffix);
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return helper_copy_fault(last_os_error_text(), fault);
  ::unlink(temp.c_str());
  // O_NOFOLLOW refuses a link in the temporary file's place. The umask may narrow 0755, so fchmod
  // sets the mode again later.
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!out) return helper_copy_fault(last_os_error_text(), fault);
  std::string error;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error = last_os_error_text();
      break;
    }
    if (Status written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      error = std::move(written).error();
      break;
    }
  }
  in.reset();
  if (error.empty() && ::fchmod(out.get(), 0755) != 0) error = last_os_error_text();
  if (error.empty() && ::fsync(out.get()) != 0) error = last_os_error_text();
  // A failed close counts as an error, since some filesystems report write errors only at close.
  if (!out.close() && error.empty()) error = last_os_error_text();
  if (error.empty() && ::rename(temp.c_str(), target.c_str()) != 0) error = last_os_error_text();
  // Any failure removes the temporary file. Failures that come before the rename leave the old
  // target as it was.
  if (!error.empty()) {
    ::unlink(temp.c_str());
    return helper_copy_fault(error, fault);
  }
  // Syncing the folder puts the rename itself on disk.
  const UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) return helper_copy_fault(last_os_error_text(), fault);
  return success();
}

}  // namespace

// Compares whole path elements, so "/a/b/c" is inside "/a/b" but "/a/bc" is not. The folder itself
// counts as inside. Nothing is normalized here, so both paths need the same form.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// busy becomes true only when the time limit runs out; on every other failure it stays false. With
// a zero limit there is exactly one try.
Result<InstallLock> InstallLock::take(const fs::path& root, std::chrono::milliseconds limit, bool* busy) {
  if (busy) *busy = false;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("Cannot open " + root.string() + ": " + last_os_error_text());
  // The steady clock keeps a change of the system time from shortening or lengthening the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string error = last_os_error_text();
      return fail("Cannot lock " + root.string() + ": " + error);
    }
    if (std::chrono::steady_clock::now() >= until) {
      if (busy) *busy = true;
      return fail("Another update of " + root.string() + " is being applied");
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
  return InstallLock(std::move(fd));
}

Result<InstallLock> InstallLock::adopt(const fs::path& root) {
  struct stat handed {}, wanted {};
  // stat follows links, so root may be a link to the folder whose device and inode the handed
  // descriptor must match.
  if (::fstat(kHandedLockDescriptor, &handed) != 0 || ::stat(root.c_str(), &wanted) != 0 || !S_ISDIR(handed.st_mode) ||
      handed.st_dev != wanted.st_dev || handed.st_ino != wanted.st_ino)
    return fail("No lock was handed over");
  // On the open folder that was handed over the lock is ours already, and
  // taking it again succeeds at once; it fails when another process holds it.
  if (::flock(kHandedLockDescriptor, LOCK_EX | LOCK_NB) != 0) return fail("The handed-over lock is not held");
  ::fcntl(kHandedLockDescriptor, F_SETFD, FD_CLOEXEC);
  // The InstallLock takes over the fixed descriptor from here on.
  return InstallLock(UniqueFd(kHandedLockDescriptor));
}

Result<fs::path> program_inside(const fs::path& version_folder, const std::string& exe) {
  std::error_code ec;
  // Both paths are made canonical, so a ".." or a link in exe that leads elsewhere shows up in the
  // is_inside check. For example, "../1.1.0/bin/app" from versions/1.2.0 is refused, while
  // "bin/app" is kept.
  const fs::path folder = fs::canonical(version_folder, ec);
  if (ec) return fail("Cannot resolve " + version_folder.string() + ": " + ec.message());
  const fs::path program = fs::canonical(folder / exe, ec);
  if (ec) return fail("The version has no program at " + exe);
  // An exe of "." resolves to the folder itself, which is_inside counts as inside, hence the
  // equality test.
  if (!is_inside(program, folder) || program == folder) return fail("The program " + exe + " leads outside its version folder");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("The version has no program at " + exe);
  return program;
}

Status exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::string path = program.string();
  // execv needs mutable char pointers, so the arguments are copied. argv[0] is the program's path.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv replaces the process without flushing stdio, so output still buffered would be lost.
  std::fflush(stdout);
  ::execv(path.c_str(), argv.data());
  // Reached only when execv fails.
  return fail("cannot start " + path + ": " + last_os_error_text());
}

// The version in the manifest must match the folder's name exactly, so a folder "1.2" with
// manifest version "1.2.0" is refused.
Status check_version_folder(const fs::path& folder, const std::string& id) {
  auto manifest = read_manifest(folder);
  if (!manifest) return fail(manifest.error());
  if (manifest->id != id) return fail("The version folder belongs to another application: " + manifest->id);
  if (manifest->version != folder.filename().string()) return fail("The version folder does not match its manifest");
  if (auto program = program_inside(folder, manifest->exe); !program) return fail(program.error());
  return success();
}

// Returns false when current already names a valid folder, true when current was pointed at
// another one, and a failure when no complete version exists.
Result<bool> repair_current(const fs::path& root, const std::string& id) {
  // Set by hand, it may spell the folder otherwise (an absolute path, a
  // trailing slash): kept all the same.
  if (auto name = current_version_name(root); name && check_version_folder(root / "versions" / *name, id)) return false;
  std::error_code ec;
  const fs::path link = root / "current";
  std::optional<shell::SemanticVersion> best;
  std::string best_name;
  // An error while listing just ends the loop. If no valid folder was seen by then, the result is
  // the "no complete version" failure.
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
  // A real folder cannot be replaced by the link in one rename: it is kept
  // beside it, since it may hold what someone restored.
  struct stat st {};
  // Only a real folder is moved aside. Anything else in current's place is left for swap_current.
  if (::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const fs::path aside =
        root / (std::string(kCurrentFolderAsidePrefix) + std::to_string(::time(nullptr)) + "-" + std::to_string(::getpid()));
    if (::rename(link.c_str(), aside.c_str()) != 0)
      return fail("Cannot move the folder " + link.string() + " aside: " + last_os_error_text());
  }
  if (auto s = swap_current(root, best_name); !s) return fail(s.error());
  return true;
}

// Removes staging folders under versions, swap leftovers in the root and temporary helper copies
// in helper. Each removal error is ignored.
void remove_stray_install_files(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // An extraction's folders may have lost their owner's search right.
    if (it->path().filename().string().starts_with(kStagingPrefix)) remove_tree(it->path());
  }
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(kCurrentSwapPrefix)) fs::remove(it->path(), ignored);
  }
  for (auto it = fs::directory_iterator(root / "helper", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().ends_with(kHelperTempSuffix)) fs::remove(it->path(), ignored);
  }
}

Status install_helper(const fs::path& root, const fs::path& version_folder, InstallFault* fault) {
  auto source = program_inside(version_folder, std::string(kVersionHelperPath));
  // A version without a helper of its own leaves the installed helper in place.
  if (!source) return success();  // a release without a helper of its own keeps the one there is
  const fs::path target = root / "helper" / std::string(kHelperProgramName);
  struct stat st {};
  // lstat makes a link in the helper's place count as not installed. An identical helper that is
  // regular and owner-executable is not copied again.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 && same_bytes(*source, target))
    return success();
  // An existing helper folder is fine. If something else of that name is there, the open inside
  // write_durably fails.
  if (::mkdir(target.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
    return helper_copy_fault(last_os_error_text(), fault);
  return write_durably(*source, target, fault);
}

// stat follows a link at the root, so the owner checked is that of the folder it leads to. For
// example, a root owned by uid 0 checked by uid 1000 fails, and the error names both users.
Status check_owner(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail("Cannot read " + root.string() + ": " + last_os_error_text());
  if (st.st_uid == ::geteuid()) return success();
  return fail("The installation in " + root.string() + " belongs to user " + std::to_string(st.st_uid) +
              ", not to this user (" + std::to_string(::geteuid()) + "); only its owner updates it");
}

}  // namespace kalo::updates
