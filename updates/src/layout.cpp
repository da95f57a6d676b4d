/*
 * Finds an installation and describes it, and keeps the small records of a waiting or a failed
 * update inside it. The installation is a root that holds a `versions` folder of version folders,
 * each with a manifest, and a `current` link that names one of them. `locate_layout` places a
 * running program by walking up from its resolved path. `open_layout` opens a root and resolves
 * `current` through `current_version_name`. Manifests and records are read through
 * `read_small_file`, which caps them at 1 MiB, and each record is written through
 * `write_file_atomically`. `read_waiting`, both `write_waiting` overloads and `drop_waiting` all
 * use `layout.pending_file()`, a one-release feed that may also carry a `hand_overs` object.
 */
#include "kalo/updates/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "kalo/support/json.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

// A state file that is not a regular file (a FIFO, a folder) reads as a
// failure at once: opening a FIFO for reading would wait for a writer.
Result<std::string> read_small_file(const fs::path& path, std::size_t limit = 1 << 20) {
  // Each fault of `read_regular_file` gets its own message; any other fault gives only the path.
  auto text = read_regular_file(path, limit);
  if (text) return std::move(text).value();
  if (text.error() == ReadFault::not_regular) return fail("Cannot read " + path.string() + ": it is not a regular file");
  if (text.error() == ReadFault::too_large) return fail(path.string() + " is too large");
  return fail("Cannot read " + path.string());
}

// Returns null both when the member is absent and when `as_string` yields nothing, so callers
// treat a member of the wrong type as a missing one.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->as_string() : nullptr;
}

// A relative path of plain names: no "..", no ".", no empty part.
bool is_safe_relative(std::string_view path) {
  // For example, "bin/app" splits into "bin" and "app" and passes. "bin/" ends in an empty part
  // and "a/../b" holds "..", so both fail.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // `find` gives npos on the last part, and `min` clamps it to the size. `start` then steps one
    // past the size and the loop ends; a trailing slash still yields an empty final part.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("The manifest is malformed: " + parsed.error().text());
  const std::string* id = string_member(*parsed, "id");
  const std::string* version = string_member(*parsed, "version");
  const std::string* exe = string_member(*parsed, "exe");
  // The id must be a plain file name, the version must parse as a semantic version, and the exe
  // path must stay inside the version folder.
  if (!id || !is_plain_file_name(*id)) return fail("The manifest is malformed: no application id");
  if (!version || !shell::SemanticVersion::parse(*version)) return fail("The manifest is malformed: no semantic version");
  if (!exe || !is_safe_relative(*exe)) return fail("The manifest is malformed: no program path");
  return Manifest{*id, *version, *exe};
}

std::string write_manifest(const Manifest& m) {
  return json::write(json::Object{{"id", m.id}, {"version", m.version}, {"exe", m.exe}});
}

Result<Manifest> read_manifest(const fs::path& version_folder) {
  auto text = read_small_file(version_folder / std::string(kManifestFileName));
  if (!text) return fail(text.error());
  return parse_manifest(*text);
}

Result<InstallLayout> locate_layout(const fs::path& executable) {
  std::error_code ec;
  // `canonical` fails for a path that does not exist, and the message then names the path as
  // given.
  const fs::path exe = fs::canonical(executable, ec);
  // Named by its real path: the caller may pass a link such as /proc/self/exe.
  const std::string not_installed = "The application is not installed: " + (ec ? executable : exe).string() +
                                    " is not inside an installed version folder";
  if (ec) return fail(not_installed);
  // For /opt/app/versions/1.2.0/bin/app the walk skips .../bin and stops at .../1.2.0, whose
  // parent is `versions`. The walk ends once it reaches "/".
  for (fs::path folder = exe.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    // The path is resolved: a `current` in it is a real folder.
    const bool in_current = folder.filename() == "current" && fs::is_directory(folder.parent_path() / "versions", ec);
    if (folder.parent_path().filename() != "versions" && !in_current) continue;
    auto manifest = read_manifest(folder);
    // A folder named `current` cannot match a version string, so only real version folders must
    // carry their own version as their name.
    if (!manifest || (!in_current && manifest->version != folder.filename().string())) continue;
    // With an error code, a failed comparison returns false and the folder is skipped.
    if (!fs::equivalent(folder / manifest->exe, exe, ec)) continue;
    // Here the root is the folder that holds `current`, and the flag records that the program ran
    // from inside it.
    if (in_current) return InstallLayout{folder.parent_path(), std::move(*manifest), true};
    return InstallLayout{folder.parent_path().parent_path(), std::move(*manifest)};
  }
  return fail(not_installed);
}

std::optional<std::string> current_version_name(const fs::path& root) {
  std::error_code ec;
  // A missing `current`, or one that is not a link, gives no name.
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> parts;
  bool named = false;
  // For a link "versions/1.2.0" the parts are [versions, 1.2.0] and the result is "1.2.0". Empty
  // parts, such as those from a trailing slash, and "." are skipped.
  for (const fs::path& part : target.relative_path()) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    // Leading ".." parts are kept for the rebuilt base; a ".." after any name is refused.
    if (text == "..") {
      if (named) return std::nullopt;
    } else {
      named = true;
    }
    parts.push_back(std::move(text));
  }
  // The last two parts must be `versions` and the version's name.
  if (parts.size() < 2 || parts[parts.size() - 2] != "versions") return std::nullopt;
  // The parts before `versions` are rebuilt into the folder that the link says holds `versions`.
  // With "../app/versions/1.2.0" under /opt/app this gives /opt/app/../app.
  fs::path base = target.is_absolute() ? fs::path("/") : root;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) base /= parts[i];
  // The paths are compared by spelling first, and stat runs only when the spellings differ.
  if (base != root) {
    // Another spelling of the root: the same folder.
    struct stat a {}, b {};
    if (::stat(base.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || !S_ISDIR(a.st_mode) ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      return std::nullopt;
  }
  return parts.back();
}

Result<InstallLayout> open_layout(const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / "current", ec);
  if (ec) return fail("The application is not installed: " + root.string() + " has no current version");
  const auto name = current_version_name(root);
  // Without a name the raw link target is joined to the root; an absolute target replaces the root
  // entirely.
  const fs::path folder = name ? root / "versions" / *name : root / target;
  auto manifest = read_manifest(folder);
  if (!manifest) return fail(manifest.error());
  // This catches a link to a folder whose manifest belongs to another version.
  if (manifest->version != folder.filename().string())
    return fail("The installed version folder does not match its manifest");
  return InstallLayout{root, std::move(*manifest)};
}

Result<fs::path> user_data_home() {
  // An XDG_DATA_HOME that is empty or relative is ignored, and the HOME fallback is used.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("Neither XDG_DATA_HOME nor HOME names a folder");
  return fs::path(home) / ".local" / "share";
}

// No fsync: these records only say which verified archive waits (or failed);
// one lost or emptied by a crash reads as no record, and forcing it to disk made
// every download wait for the file system's journal.
Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  // The temporary file sits beside the target, so `rename` replaces the target in one step within
  // the same folder.
  std::string temp = path.string() + ".tmp-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return fail("Cannot write " + path.string() + ": " + last_os_error_text());
  if (auto written = write_all(fd.get(), bytes); !written) {
    // The descriptor is closed before the file is unlinked.
    fd.reset();
    ::unlink(temp.c_str());
    return fail("Cannot write " + path.string() + ": " + written.error());
  }
  ::fchmod(fd.get(), 0644);
  if (!fd.close() || ::rename(temp.c_str(), path.c_str()) != 0) {
    // The error text is taken before `unlink`, which may change errno.
    const std::string error = last_os_error_text();
    ::unlink(temp.c_str());
    return fail("Cannot write " + path.string() + ": " + error);
  }
  return success();
}

Status write_waiting(const InstallLayout& layout, const ReleaseRecord& release) {
  // This record has no `hand_overs`, so `read_waiting` gives it zeroed marks.
  return write_file_atomically(layout.pending_file(), write_feed(Feed{layout.installed.id, {release}}));
}

namespace {

std::optional<ReleaseRecord> read_record(const InstallLayout& layout, const fs::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  auto feed = parse_feed(*text);
  // Any other application or any release count but one reads as no record.
  if (!feed || feed->app != layout.installed.id || feed->releases.size() != 1) return std::nullopt;
  return feed->releases.front();
}

}  // namespace

Status write_failed(const InstallLayout& layout, const ReleaseRecord& release) {
  return write_file_atomically(layout.failed_file(), write_feed(Feed{layout.installed.id, {release}}));
}

std::optional<ReleaseRecord> read_failed(const InstallLayout& layout) { return read_record(layout, layout.failed_file()); }

namespace {

constexpr std::string_view kHandOversMember = "hand_overs";

int int_member(const json::Value* object, std::string_view key) {
  const json::Value* m = object ? object->find(key) : nullptr;
  const auto v = m ? m->as_int64() : std::nullopt;
  // A missing value, a non-integer or a value outside 0..999999 reads as 0, so 1000000 and -3 both
  // give 0.
  return v && *v >= 0 && *v < 1'000'000 ? static_cast<int>(*v) : 0;
}

}  // namespace

std::optional<WaitingRecord> read_waiting(const InstallLayout& layout) {
  auto text = read_small_file(layout.pending_file());
  if (!text) return std::nullopt;
  auto feed = parse_feed(*text);
  if (!feed || feed->app != layout.installed.id || feed->releases.size() != 1) return std::nullopt;
  WaitingRecord record{feed->releases.front(), {}};
  // The hand-over marks are read from the raw JSON, beside what `parse_feed` returned.
  auto parsed = json::parse(*text);
  const json::Value* marks = parsed ? parsed->find(kHandOversMember) : nullptr;
  if (marks && marks->is_object()) {
    HandOvers& h = record.hand_overs;
    h.count = int_member(marks, "count");
    h.kept = int_member(marks, "kept");
    const json::Value* started = marks->find("helper_started");
    // This is set only by a JSON boolean true; a missing member or one of another type reads as
    // false.
    h.helper_started = started && started->as_bool() && *started->as_bool();
    if (const std::string* current = string_member(*marks, "current")) h.current = *current;
  }
  return record;
}

Status write_waiting(const InstallLayout& layout, const WaitingRecord& record) {
  const ReleaseRecord& r = record.release;
  const HandOvers& h = record.hand_overs;
  json::Array releases{json::Object{{"version", r.version},
                                    {"file", r.file},
                                    {"size", static_cast<std::uint64_t>(r.size)},
                                    {"sha256", r.sha256}}};
  // The whole record is replaced, so the release and its hand-over marks always change together.
  return write_file_atomically(
      layout.pending_file(),
      json::write(json::Object{{"app", layout.installed.id},
                               {"releases", std::move(releases)},
                               {std::string(kHandOversMember), json::Object{{"count", h.count},
                                                                            {"helper_started", h.helper_started},
                                                                            {"current", h.current},
                                                                            {"kept", h.kept}}}}));
}

void drop_waiting(const InstallLayout& layout) {
  std::error_code ec;
  auto text = read_small_file(layout.pending_file());
  if (text) {
    // The named archives are removed before the record. If the record is unreadable, only the
    // record itself is removed, and every error is ignored.
    auto feed = parse_feed(*text);
    if (feed)
      for (const ReleaseRecord& r : feed->releases) fs::remove(layout.packages() / r.file, ec);
  }
  fs::remove(layout.pending_file(), ec);
}

}  // namespace kalo::updates
