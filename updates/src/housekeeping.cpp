#include "kalo/updates/housekeeping.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "download_lock.hpp"
#include "lifecycle_call.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

// What write_file_atomically names a record before its rename.
constexpr std::string_view kRecordTempInfix = ".tmp-";

bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The version's own program with the obsolete argument, its output dropped
// (it is not the running program's), ended when it takes too long.
void call_obsolete(const fs::path& folder, const std::string& id, const std::string& version,
                   std::chrono::milliseconds limit) {
  // A broken folder, or one of another application, has nothing to call.
  auto manifest = read_manifest(folder);
  if (!manifest || manifest->id != id || manifest->version != version) return;
  auto program = program_inside(folder, manifest->exe);
  if (!program) return;
  Command command{program->string(), {std::string(kObsoleteArgument), version}};
  command.in = Stdio::null;
  command.out = Stdio::null;
  (void)detail::call_within(command, limit);
}

struct VersionFolder {
  fs::path path;
  std::string name;
  shell::SemanticVersion version;
};

bool names_temporary_record(const std::string& name) {
  for (std::string_view record : {kPendingFileName, kFailedFileName})
    if (name.starts_with(std::string(record) + std::string(kRecordTempInfix))) return true;
  return false;
}

// The archive a record names; nothing when there is no record, and false when
// there is one that cannot be read.
bool named_archive(const fs::path& record, std::optional<ReleaseRecord> read, std::optional<std::string>& name) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(record, ec))) return true;
  if (!read) return false;
  name = read->file;
  return true;
}

}  // namespace

void remove_obsolete_versions(const fs::path& root, const std::string& id, std::chrono::milliseconds call_limit) {
  const auto current_name = current_version_name(root);
  if (!current_name || !check_version_folder(root / "versions" / *current_name, id)) return;
  auto current = shell::SemanticVersion::parse(*current_name);
  if (!current) return;
  std::error_code ec;
  std::vector<VersionFolder> older;
  for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto version = shell::SemanticVersion::parse(name);
    // A link named as a version is not a folder of ours: it is never followed.
    if (!version || !is_real_folder(it->path()) || compare_versions(*version, *current) >= 0) continue;
    older.push_back({it->path(), name, *version});
  }
  std::sort(older.begin(), older.end(),
            [](const VersionFolder& a, const VersionFolder& b) { return compare_versions(a.version, b.version) > 0; });
  bool fallback_kept = false;
  for (const VersionFolder& folder : older) {
    if (!fallback_kept && check_version_folder(folder.path, id)) {
      fallback_kept = true;
      continue;
    }
    call_obsolete(folder.path, id, folder.name, call_limit);
    remove_tree(folder.path);
  }
}

void remove_unrecorded_archives(const InstallLayout& layout) {
  std::optional<std::string> waiting, failed;
  const auto waiting_record = read_waiting(layout);
  const auto waiting_release =
      waiting_record ? std::optional<ReleaseRecord>(waiting_record->release) : std::optional<ReleaseRecord>();
  if (!named_archive(layout.pending_file(), waiting_release, waiting) ||
      !named_archive(layout.failed_file(), read_failed(layout), failed))
    return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(layout.packages(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The lock (and what was moved aside from its place), the records and
    // their temporary files, and partial downloads, which the download removes.
    if (name.starts_with(kLockFileName) || name == kPendingFileName || name == kFailedFileName ||
        names_temporary_record(name) || name.find(".part-") != std::string::npos || name == waiting || name == failed)
      continue;
    std::error_code ignored;
    if (is_plain_regular_file(it->path())) fs::remove(it->path(), ignored);
  }
}

void make_room_for_apply(const InstallLayout& layout) {
  if (auto downloads = detail::DownloadLock::take(layout.lock_file())) remove_unrecorded_archives(layout);
  remove_obsolete_versions(layout.root, layout.installed.id);
}

void remove_stray_records(const InstallLayout& layout) {
  auto downloads = detail::DownloadLock::take(layout.lock_file());
  if (!downloads) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(layout.packages(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (names_temporary_record(it->path().filename().string()) && !is_real_folder(it->path()))
      fs::remove(it->path(), ignored);
  }
}

}  // namespace kalo::updates
