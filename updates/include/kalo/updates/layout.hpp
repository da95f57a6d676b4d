// The installed layout, in the user's data folder under the application's id:
//
//   <root>/versions/<version>/manifest.json   {"id":…,"version":…,"exe":"bin/<program>"}
//   <root>/versions/<version>/bin/…, Resources/…
//   <root>/current -> versions/<version>      replaced atomically on every swap
//   <root>/helper/kalo-update-helper          the apply helper, outside the versions
//   <root>/packages/                          downloads, the waiting update, the lock
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kalo/updates/feed.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updates {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kHelperProgramName = "kalo-update-helper";
inline constexpr std::string_view kPendingFileName = "pending.json";
inline constexpr std::string_view kLockFileName = "download.lock";
inline constexpr std::string_view kFailedFileName = "failed.json";

struct Manifest {
  std::string id;
  std::string version;
  std::string exe;  // relative to the version folder
};

Result<Manifest> parse_manifest(std::string_view text);
std::string write_manifest(const Manifest& manifest);
Result<Manifest> read_manifest(const std::filesystem::path& version_folder);

struct InstallLayout {
  std::filesystem::path root;
  Manifest installed;  // of the version the executable belongs to
  // The executable lies in a `current` that is a real folder, not in versions/.
  bool in_current_folder = false;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path version_folder(std::string_view version) const { return versions() / std::string(version); }
  std::filesystem::path current_link() const { return root / "current"; }
  std::filesystem::path helper() const { return root / "helper" / std::string(kHelperProgramName); }
  std::filesystem::path packages() const { return root / "packages"; }
  std::filesystem::path pending_file() const { return packages() / std::string(kPendingFileName); }
  std::filesystem::path lock_file() const { return packages() / std::string(kLockFileName); }
  std::filesystem::path failed_file() const { return packages() / std::string(kFailedFileName); }
};

// The layout around an executable (symbolic links resolved), or the "not
// installed" error when it does not sit inside one. An executable in a
// `current` that is a real folder beside versions/ belongs to that layout too.
Result<InstallLayout> locate_layout(const std::filesystem::path& executable);
// The layout at root, for the version that `current` names.
Result<InstallLayout> open_layout(const std::filesystem::path& root);

// The name of the folder in root's versions/ that the `current` link names, in
// whatever spelling a person set it: "versions/0.4.0", "versions/0.4.0/",
// "./versions/0.4.0", or an absolute path of it. Judged by the folders the
// link's target names ("." and empty parts dropped): they end in
// versions/<name>, and what comes before is root itself (no other link is
// followed, and no ".." after a name, which a link could turn elsewhere).
// Nothing when `current` is no link or names anything else. The folder itself
// is not checked.
std::optional<std::string> current_version_name(const std::filesystem::path& root);

// XDG_DATA_HOME, else ~/.local/share.
Result<std::filesystem::path> user_data_home();

// The waiting update (pending.json): a downloaded, verified archive in the
// packages folder, and what its record says about its hand-overs to the
// helper, so that a helper that never gets going cannot make every start hand
// over again.
struct HandOvers {
  // Hand-overs since a helper last ended with the update still waiting.
  int count = 0;
  // The helper of the last hand-over took the lock and began.
  bool helper_started = false;
  // Where `current` led at the last hand-over.
  std::string current;
  // Applies that ended with the update still waiting (a fault of the disk).
  int kept = 0;
};
struct WaitingRecord {
  ReleaseRecord release;
  HandOvers hand_overs;
};
std::optional<WaitingRecord> read_waiting(const InstallLayout& layout);
Status write_waiting(const InstallLayout& layout, const WaitingRecord& record);
// A new waiting record: a release that has had no hand-over yet.
Status write_waiting(const InstallLayout& layout, const ReleaseRecord& release);
// Removes the waiting record and its archive.
void drop_waiting(const InstallLayout& layout);

// The release whose installation failed last, so that a check does not offer
// it again and the program does not download and restart in a loop.
Status write_failed(const InstallLayout& layout, const ReleaseRecord& release);
std::optional<ReleaseRecord> read_failed(const InstallLayout& layout);

// Writes bytes to a new file beside path and renames it over path.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kalo::updates
