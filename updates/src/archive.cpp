#include "kalo/updates/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <system_error>
#include <memory>
#include <vector>

#include "kalo/support/os_error.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/version.hpp"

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

std::function<int(ExtractionStep)>& injected_fault() {
  static std::function<int(ExtractionStep)> fault;
  return fault;
}

int injected(ExtractionStep step) {
  const auto& fault = injected_fault();
  return fault ? fault(step) : 0;
}

// The archive's file, read by our own callback so that a read error of the
// disk reaches the extraction with its errno (a disk fault, not a damaged
// archive).
struct Source {
  int fd = -1;
  int error = 0;  // of the failed read, which the decompressor may report in words of its own
  std::vector<char> buffer = std::vector<char>(kBlockSize);
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

la_ssize_t read_source(archive* a, void* data, const void** block) {
  auto* source = static_cast<Source*>(data);
  if (const int error = injected(ExtractionStep::read)) {
    source->error = error;
    archive_set_error(a, error, "Cannot read the archive: %s", os_error_text(error).c_str());
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(source->fd, source->buffer.data(), source->buffer.size());
    if (n >= 0) {
      *block = source->buffer.data();
      return n;
    }
    if (errno == EINTR) continue;
    const int error = errno;
    source->error = error;
    archive_set_error(a, error, "Cannot read the archive: %s", os_error_text(error).c_str());
    return -1;
  }
}

// The reader is freed before the file it reads.
struct Reader {
  std::unique_ptr<Source> source;
  ReadArchive archive;
  ::archive* get() const { return archive.get(); }
};

// `read_error`, when given, is set to the system's error of a failed open or
// first read (zero when the archive's start itself is at fault).
Result<Reader> open_for_reading(const fs::path& path, int* read_error = nullptr) {
  Reader r{std::make_unique<Source>(), ReadArchive(archive_read_new())};
  r.source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.source->fd < 0) {
    if (read_error) *read_error = errno == ENOENT ? 0 : errno;
    return fail("Cannot open the archive " + path.filename().string() + ": " + last_os_error_text());
  }
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  if (archive_read_open(r.get(), r.source.get(), nullptr, &read_source, nullptr) != ARCHIVE_OK) {
    if (read_error) *read_error = r.source->error ? r.source->error : std::max(0, archive_errno(r.get()));
    return fail("Cannot open the archive " + path.filename().string() + ": " + archive_error(r.get()));
  }
  return r;
}

// An entry that names the folder itself ("." or "./", as `tar -C dir .` writes).
bool names_the_folder(const char* raw) {
  if (!raw) return false;
  std::string_view path(raw);
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with("/")) path.remove_suffix(1);
  return path.empty() || path == ".";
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

// Whether a symbolic link at entry_path pointing at target stays in the folder,
// read lexically. A chain of links can still lead out (d -> ., e -> d/..): the
// extracted tree is checked again once it is whole.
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

void set_fault(InstallFault* fault, InstallFault kind) {
  if (fault) *fault = kind;
}

// Errors that say the disk or its rights got in the way, not the release.
bool is_disk_error(int error) {
  switch (error) {
    case ENOSPC: case EDQUOT: case EROFS: case EACCES: case EPERM: case EIO: case EMFILE: case ENFILE:
    case ENOMEM: case EFBIG: case EBUSY: case ETXTBSY:
      return true;
    default:
      return false;
  }
}

// A failure with the system's reason when there is one.
Status os_fault(const std::string& what, int error, InstallFault* fault) {
  set_fault(fault, is_disk_error(error) ? InstallFault::disk : InstallFault::release);
  return fail(what + ": " + os_error_text(error));
}

Status writer_fault(archive* out, const std::string& what, InstallFault* fault) {
  const int error = archive_errno(out);
  if (error > 0) return os_fault(what, error, fault);
  set_fault(fault, InstallFault::release);
  return fail(what + ": " + archive_error(out));
}

Status release_fault(std::string text, InstallFault* fault) {
  set_fault(fault, InstallFault::release);
  return fail(std::move(text));
}

// A read that the system failed (EIO of the disk, no memory) is not the
// release's fault; everything else the reader reports is a damaged archive.
bool is_read_disk_error(int error) { return error > 0 && error != EILSEQ && error != EINVAL && is_disk_error(error); }

Status reader_fault(archive* in, const Source& source, InstallFault* fault) {
  if (is_read_disk_error(source.error)) {
    set_fault(fault, InstallFault::disk);
    return fail("Cannot read the archive: " + os_error_text(source.error));
  }
  if (is_read_disk_error(archive_errno(in))) {
    set_fault(fault, InstallFault::disk);
    return fail(archive_error(in));
  }
  return release_fault("The archive is damaged: " + archive_error(in), fault);
}

// Writeback of a large extracted file starts for each stretch as it is
// written, so the disk works while the archive is still unpacked and the
// closing flush waits for little. Small files are left to that one flush: a
// write-out started for each of them cost a disk request each.
class Writeback {
 public:
  ~Writeback() { end_file(); }
  void begin_file(const fs::path& path) {
    end_file();
    path_ = path;
    started_ = 0;
  }
  void written(off_t upto) {
    if (fd_ < 0 && !path_.empty() && upto - started_ >= kStretch)
      fd_ = ::open(std::exchange(path_, fs::path()).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0 && upto - started_ >= kStretch) {
      ::sync_file_range(fd_, started_, upto - started_, SYNC_FILE_RANGE_WRITE);
      started_ = upto;
    }
  }
  void end_file() {
    path_.clear();
    if (fd_ < 0) return;
    ::sync_file_range(fd_, started_, 0, SYNC_FILE_RANGE_WRITE);
    ::close(std::exchange(fd_, -1));
  }

 private:
  static constexpr off_t kStretch = 1 << 20;
  fs::path path_;
  int fd_ = -1;
  off_t started_ = 0;
};

Status sync_path(const fs::path& path, InstallFault* fault) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_fault("Cannot write " + path.string() + " to disk", errno, fault);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return os_fault("Cannot write " + path.string() + " to disk", error, fault);
  return success();
}

// Everything written on folder's file system on disk, in one flush: an fsync
// per file waited for a journal commit each, minutes for many small files.
Status sync_file_system(const fs::path& folder, InstallFault* fault) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_fault("Cannot write " + folder.string() + " to disk", errno, fault);
  const int rc = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return os_fault("Cannot write " + folder.string() + " to disk", error, fault);
  return success();
}

// Every file and folder below folder (resolved), and folder itself, on disk;
// fails when a symbolic link, through the links it passes, resolves outside.
Status sync_and_check_tree(const fs::path& folder, InstallFault* fault) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::symlink) {
      std::error_code resolve_error;
      const fs::path resolved = fs::weakly_canonical(it->path(), resolve_error);
      // Named lexically: a link loop cannot be resolved.
      const std::string name = it->path().lexically_relative(folder).string();
      if (resolve_error) return release_fault("The archive has a link that cannot be resolved: " + name, fault);
      if (!is_inside(resolved, folder)) return release_fault("The archive has a link leaving its folder: " + name, fault);
    }
  }
  if (ec) return os_fault("Cannot read " + folder.string(), ec.value(), fault);
  return sync_file_system(folder, fault);
}

Status copy_data(archive* in, const Source& source, archive* out, Writeback& writeback, InstallFault* fault) {
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return success();
    if (r != ARCHIVE_OK) return reader_fault(in, source, fault);
    if (const int error = injected(ExtractionStep::write)) {
      archive_set_error(out, error, "%s", os_error_text(error).c_str());
      return writer_fault(out, "Cannot write an extracted file", fault);
    }
    if (archive_write_data_block(out, buffer, size, offset) != ARCHIVE_OK)
      return writer_fault(out, "Cannot write an extracted file", fault);
    writeback.written(static_cast<off_t>(offset) + static_cast<off_t>(size));
  }
}

Status extract_entries(const Reader& reader, const fs::path& destination, InstallFault* fault) {
  archive* in = reader.get();
  WriteArchive out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry = nullptr;
  Writeback writeback;
  for (;;) {
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return reader_fault(in, *reader.source, fault);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && names_the_folder(archive_entry_pathname(entry))) continue;
    auto path = clean_entry_path(archive_entry_pathname(entry));
    if (!path)
      return release_fault("The archive has an entry outside its folder: " + std::string(archive_entry_pathname(entry)),
                           fault);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = clean_entry_path(hardlink);
      if (!target) return release_fault("The archive has a link leaving its folder: " + *path, fault);
      // link(2) refuses a folder with EPERM, which would read as the disk's fault.
      struct stat st {};
      if (::lstat((destination / *target).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return release_fault("The archive has a hard link to a folder: " + *path, fault);
      archive_entry_set_hardlink(entry, (destination / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*path, target))
        return release_fault("The archive has a link leaving its folder: " + *path, fault);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return release_fault("The archive has a special file: " + *path, fault);
    }
    archive_entry_set_pathname(entry, (destination / *path).c_str());
    // The owner can always read and write what it extracted (and search its
    // folders), whatever the archive says: a mode-000 entry would otherwise
    // fail the extraction for an ordinary user and leave a folder nobody but
    // root can remove.
    const mode_t perm = archive_entry_perm(entry) & 0755;
    archive_entry_set_perm(entry, perm | (type == AE_IFDIR ? 0700 : 0600));
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return writer_fault(out.get(), "Cannot extract " + *path, fault);
    if (archive_entry_size(entry) > 0 && !archive_entry_hardlink(entry)) {
      writeback.begin_file(destination / *path);
      if (auto s = copy_data(in, *reader.source, out.get(), writeback, fault); !s) return s;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return writer_fault(out.get(), "Cannot extract " + *path, fault);
    writeback.end_file();
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return writer_fault(out.get(), "Cannot finish the extraction", fault);
  return success();
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& destination, InstallFault* fault,
                       const FileDigest* expected) {
  if (::mkdir(destination.c_str(), 0755) != 0) return os_fault("Cannot create " + destination.string(), errno, fault);
  // Entries are written below the resolved folder: libarchive refuses to write
  // through any symbolic link, those of the folder's own path included.
  std::error_code ec;
  const fs::path resolved = fs::canonical(destination, ec);
  // The archive's check runs on a thread of its own beside the extraction: the
  // two take about as long, and the time saved pays for writing to disk.
  std::future<Result<FileDigest>> digest;
  if (expected) {
    try {
      digest = std::async(std::launch::async, [archive_path] { return digest_file(archive_path); });
    } catch (const std::system_error&) {
      digest = std::async(std::launch::deferred, [archive_path] { return digest_file(archive_path); });
    }
  }
  int read_error = 0;
  auto in = open_for_reading(archive_path, &read_error);
  Status result = ec ? os_fault("Cannot resolve " + destination.string(), ec.value(), fault)
                  : in ? extract_entries(*in, resolved, fault)
                       : Status(fail(in.error()));
  if (!in)
    set_fault(fault, is_read_disk_error(read_error) ? InstallFault::disk
                     : expected                     ? InstallFault::damaged_archive
                                                    : InstallFault::release);
  if (expected) {
    // A mismatch explains any other failure too: the copy here is damaged.
    auto d = digest.get();
    if (!d || d->size != expected->size || d->sha256 != expected->sha256) {
      set_fault(fault, InstallFault::damaged_archive);
      result = fail("The downloaded update does not match its size and SHA-256");
    }
  }
  // On disk before anything names the folder, so a power cut cannot leave a
  // version whose files are empty; and no link, followed, leaves it.
  if (result) result = sync_and_check_tree(resolved, fault);
  if (!result) remove_tree(destination);
  return result;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A folder its owner cannot read or write is made so first; links are never
  // followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory) remove_tree(it->path());
  fs::remove_all(path, ec);
}

void set_extraction_fault_for_tests(std::function<int(ExtractionStep)> fault) { injected_fault() = std::move(fault); }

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
  if (fs::read_symlink(root / "current", ec) == fs::path("versions") / expected_version &&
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
  // A folder of this version left by an earlier attempt is replaced; `current`
  // does not name it (above).
  fs::remove_all(final_folder, ec);
  fs::rename(staging, final_folder, ec);
  if (ec) {
    const int error = ec.value();
    return discard("Cannot move the new version into place: " + os_error_text(error),
                   is_disk_error(error) ? InstallFault::disk : InstallFault::release);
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
