#include "kalo/updates/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "kalo/support/os_error.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;
using WriteArchive = std::unique_ptr<archive, WriteFree>;

constexpr std::size_t kBlockSize = 1 << 16;

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

Result<ReadArchive> open_for_reading(const fs::path& path) {
  ReadArchive a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kBlockSize) != ARCHIVE_OK)
    return fail("Cannot open the archive " + path.filename().string() + ": " + archive_error(a.get()));
  return a;
}

// The entry's path without a leading "./", or nothing when it is absolute,
// empty or has a ".." part.
std::optional<std::string> clean_entry_path(const char* raw) {
  if (!raw) return std::nullopt;
  std::string_view path(raw);
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with("/")) path.remove_suffix(1);
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

// Whether a symbolic link at entry_path pointing at target stays in the folder.
bool link_stays_inside(const std::string& entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = static_cast<int>(std::count(entry_path.begin(), entry_path.end(), '/'));
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Status copy_data(archive* in, archive* out) {
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return success();
    if (r != ARCHIVE_OK) return fail("The archive is damaged: " + archive_error(in));
    if (archive_write_data_block(out, buffer, size, offset) != ARCHIVE_OK)
      return fail("Cannot write an extracted file: " + archive_error(out));
  }
}

Status extract_entries(archive* in, const fs::path& destination) {
  WriteArchive out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("The archive is damaged: " + archive_error(in));
    auto path = clean_entry_path(archive_entry_pathname(entry));
    if (!path) return fail("The archive has an entry outside its folder: " + std::string(archive_entry_pathname(entry)));
    const mode_t type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = clean_entry_path(hardlink);
      if (!target) return fail("The archive has a link leaving its folder: " + *path);
      archive_entry_set_hardlink(entry, (destination / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*path, target))
        return fail("The archive has a link leaving its folder: " + *path);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("The archive has a special file: " + *path);
    }
    archive_entry_set_pathname(entry, (destination / *path).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail("Cannot extract " + *path + ": " + archive_error(out.get()));
    if (archive_entry_size(entry) > 0 && !archive_entry_hardlink(entry)) {
      if (auto s = copy_data(in, out.get()); !s) return s;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail("Cannot extract " + *path + ": " + archive_error(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("Cannot finish the extraction: " + archive_error(out.get()));
  return success();
}

Status copy_helper(const fs::path& root, const fs::path& version_folder) {
  const fs::path source = version_folder / "bin" / std::string(kHelperProgramName);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return success();
  const fs::path target = root / "helper" / std::string(kHelperProgramName);
  const fs::path temp = target.string() + ".new";
  fs::create_directories(target.parent_path(), ec);
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, fs::perms(0755), ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) return fail("Cannot install the update helper: " + ec.message());
  return success();
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& destination) {
  if (::mkdir(destination.c_str(), 0755) != 0) return fail("Cannot create " + destination.string() + ": " + last_os_error_text());
  // Entries are written below the resolved folder: libarchive refuses to write
  // through any symbolic link, those of the folder's own path included.
  std::error_code ec;
  const fs::path resolved = fs::canonical(destination, ec);
  auto in = open_for_reading(archive_path);
  Status result = ec ? Status(fail("Cannot resolve " + destination.string() + ": " + ec.message()))
                  : in ? extract_entries(in->get(), resolved)
                       : Status(fail(in.error()));
  if (!result) {
    fs::remove_all(destination, ec);
  }
  return result;
}

Result<std::string> read_archive_file(const fs::path& archive_path, std::string_view entry_name, std::size_t limit) {
  auto in = open_for_reading(archive_path);
  if (!in) return fail(in.error());
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("The archive is damaged: " + archive_error(in->get()));
    auto path = clean_entry_path(archive_entry_pathname(entry));
    if (!path || *path != entry_name || archive_entry_filetype(entry) != AE_IFREG) continue;
    if (archive_entry_size(entry) < 0 || static_cast<std::size_t>(archive_entry_size(entry)) > limit)
      return fail("The archive's " + std::string(entry_name) + " is too large");
    std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    const la_ssize_t n = archive_read_data(in->get(), data.data(), data.size());
    if (n < 0 || static_cast<std::size_t>(n) != data.size()) return fail("The archive is damaged: " + archive_error(in->get()));
    return data;
  }
  return fail("The archive has no " + std::string(entry_name));
}

Status write_archive(const fs::path& folder, const fs::path& archive_path) {
  WriteArchive out(archive_write_new());
  archive_write_add_filter_gzip(out.get());
  archive_write_set_format_pax_restricted(out.get());
  if (archive_write_open_filename(out.get(), archive_path.c_str()) != ARCHIVE_OK)
    return fail("Cannot create " + archive_path.string() + ": " + archive_error(out.get()));
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  if (ec) return fail("Cannot read " + folder.string() + ": " + ec.message());
  std::sort(paths.begin(), paths.end());
  std::vector<char> buffer(kBlockSize);
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("Cannot read " + path.string() + ": " + last_os_error_text());
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_pathname(entry.get(), fs::relative(path, folder).c_str());
    std::string link;
    if (S_ISLNK(st.st_mode)) {
      link = fs::read_symlink(path, ec).string();
      archive_entry_set_symlink(entry.get(), link.c_str());
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return fail("Cannot pack the special file " + path.string());
    }
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
      return fail("Cannot pack " + path.string() + ": " + archive_error(out.get()));
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        if (archive_write_data(out.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) < 0)
          return fail("Cannot pack " + path.string() + ": " + archive_error(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("Cannot finish " + archive_path.string() + ": " + archive_error(out.get()));
  return success();
}

Status swap_current(const fs::path& root, const std::string& version) {
  const fs::path link = root / "current";
  const fs::path temp = root / ("current.new-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(temp, ec);
  fs::create_directory_symlink(fs::path("versions") / version, temp, ec);
  if (!ec) fs::rename(temp, link, ec);  // rename(2) replaces the old link in one step
  if (ec) {
    fs::remove(temp, ec);
    return fail("Cannot switch to version " + version + ": " + ec.message());
  }
  return success();
}

Status install_version(const fs::path& root, const fs::path& archive_path, const std::string& expected_id,
                       const std::string& expected_version) {
  const fs::path versions = root / "versions";
  const fs::path staging = versions / (".staging-" + expected_version + "-" + std::to_string(::getpid()));
  const fs::path final_folder = versions / expected_version;
  std::error_code ec;
  fs::create_directories(versions, ec);
  fs::remove_all(staging, ec);
  if (auto s = extract_archive(archive_path, staging); !s) return s;
  auto discard = [&](std::string error) -> Status {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail(std::move(error));
  };
  auto manifest = read_manifest(staging);
  if (!manifest) return discard("The release has no valid manifest: " + manifest.error());
  if (manifest->id != expected_id) return discard("The release belongs to another application: " + manifest->id);
  if (manifest->version != expected_version)
    return discard("The release's manifest names version " + manifest->version + ", not " + expected_version);
  const fs::path program = staging / manifest->exe;
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return discard("The release has no program at " + manifest->exe);
  // A folder of this version left by an earlier attempt is replaced; the
  // running version is never this one.
  fs::remove_all(final_folder, ec);
  fs::rename(staging, final_folder, ec);
  if (ec) return discard("Cannot move the new version into place: " + ec.message());
  if (auto s = swap_current(root, expected_version); !s) return s;
  return copy_helper(root, final_folder);
}

Result<InstallLayout> install_from_archive(const fs::path& archive_path, const fs::path& data_home) {
  auto text = read_archive_file(archive_path, kManifestFileName);
  if (!text) return fail(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return fail(manifest.error());
  const fs::path root = data_home / manifest->id;
  std::error_code ec;
  fs::create_directories(root / "packages", ec);
  if (ec) return fail("Cannot create " + root.string() + ": " + ec.message());
  if (auto s = install_version(root, archive_path, manifest->id, manifest->version); !s) return fail(s.error());
  return open_layout(root);
}

}  // namespace kalo::updates
