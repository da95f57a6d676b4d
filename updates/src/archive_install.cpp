// Installing an extracted release as a version and making it current.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive_faults.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;
using namespace detail;

namespace {

Status sync_path(const fs::path& path, InstallFault* fault) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return os_fault("Cannot write " + path.string() + " to disk", errno, fault);
  if (::fsync(fd.get()) != 0) {
    const int error = errno;
    return os_fault("Cannot write " + path.string() + " to disk", error, fault);
  }
  return success();
}

}  // namespace

Status swap_current(const fs::path& root, const std::string& version) {
  const fs::path link = root / "current";
  const fs::path temp = root / (std::string(kCurrentSwapPrefix) + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(temp, ec);
  fs::create_directory_symlink(fs::path("versions") / version, temp, ec);
  if (!ec) fs::rename(temp, link, ec);  // rename(2) replaces the old link in one step
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return os_fault("Cannot switch to version " + version, ec.value(), nullptr);
  }
  // The swap itself on disk: the old or the new version is whole at any moment.
  (void)sync_path(root, nullptr);
  return success();
}

Status install_version(const fs::path& root, const fs::path& archive_path, const std::string& expected_id,
                       const std::string& expected_version, InstallFault* fault, const FileDigest* expected_digest) {
  const fs::path versions = root / "versions";
  const fs::path staging = versions / (std::string(kStagingPrefix) + expected_version + "-" + std::to_string(::getpid()));
  const fs::path final_folder = versions / expected_version;
  std::error_code ec;
  // The folder that `current` names is never removed or rewritten.
  if (current_version_name(root) == expected_version &&
      check_version_folder(final_folder, expected_id)) {
    // An apply that swapped and ended before its helper copy: done now.
    set_fault(fault, InstallFault::none);
    return install_helper(root, final_folder, fault);
  }
  fs::create_directories(versions, ec);
  remove_stray_install_files(root);
  if (auto s = extract_archive(archive_path, staging, fault, expected_digest); !s) return s;
  auto discard = [&](std::string error, InstallFault kind = InstallFault::release) -> Status {
    remove_tree(staging);
    set_fault(fault, kind);
    return fail(std::move(error));
  };
  auto manifest = read_manifest(staging);
  if (!manifest) return discard("The release has no valid manifest: " + manifest.error());
  if (manifest->id != expected_id) return discard("The release belongs to another application: " + manifest->id);
  if (manifest->version != expected_version)
    return discard("The release's manifest names version " + manifest->version + ", not " + expected_version);
  struct stat st {};
  if (::lstat((staging / manifest->exe).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !program_inside(staging, manifest->exe))
    return discard("The release has no program at " + manifest->exe);
  // A folder of this version left by an earlier attempt, or by an install of
  // an older version over it, is replaced whatever the modes inside it;
  // `current` does not name it (above). What will not go is the disk's fault.
  if (const std::error_code left = remove_tree(final_folder))
    return discard("Cannot remove the earlier folder of version " + expected_version + ": " +
                       os_error_text(left.value()),
                   InstallFault::disk);
  fs::rename(staging, final_folder, ec);
  if (ec) {
    // A folder in the way again is no more the release's doing than one that stayed.
    const int error = ec.value();
    const bool disk = is_disk_error(error) || error == ENOTEMPTY || error == EEXIST;
    return discard("Cannot move the new version into place: " + os_error_text(error),
                   disk ? InstallFault::disk : InstallFault::release);
  }
  if (auto s = sync_path(versions, fault); !s) return s;
  // The release's helper first: a failure here leaves `current` as it was,
  // and the update waits for a later start.
  if (auto s = install_helper(root, final_folder, fault); !s) return s;
  if (auto s = swap_current(root, expected_version); !s) {
    set_fault(fault, InstallFault::disk);
    return s;
  }
  set_fault(fault, InstallFault::none);
  return success();
}

Result<InstallLayout> install_from_archive(const fs::path& archive_path, const fs::path& data_home, bool allow_older) {
  auto text = read_archive_file(archive_path, kManifestFileName);
  if (!text) return fail(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(manifest.error());
  const fs::path root = data_home / manifest->id;
  std::error_code ec;
  fs::create_directories(root / "packages", ec);
  if (ec) return fail("Cannot create " + root.string() + ": " + ec.message());
  auto lock = InstallLock::take(root, kApplyWait);
  if (!lock) return fail(lock.error());
  // An older version over a newer one is asked for by name only: its update
  // check would fetch the newer one again at once.
  if (auto installed = open_layout(root); installed && !allow_older) {
    auto given = shell::SemanticVersion::parse(manifest->version);
    auto present = shell::SemanticVersion::parse(installed->installed.version);
    if (given && present && compare_versions(*given, *present) < 0)
      return fail("Version " + manifest->version + " is older than the installed version " +
                  installed->installed.version + " in " + root.string() +
                  "; it is not installed (--force installs it all the same)");
  }
  if (auto s = install_version(root, archive_path, manifest->id, manifest->version); !s) return fail(s.error());
  return open_layout(root);
}

}  // namespace kalo::updates
