// Extraction of a release archive into a new folder, safely: nothing it
// writes leaves the folder, and all of it is on disk before it is named.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "archive_faults.hpp"
#include "archive_reader.hpp"
#include "archive_test_hook.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/installation.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;
using namespace detail;

namespace {

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using WriteArchive = std::unique_ptr<archive, WriteFree>;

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

}  // namespace kalo::updates
