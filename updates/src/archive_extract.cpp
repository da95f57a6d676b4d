// Extraction of a release archive into a new folder, safely: nothing it
// writes leaves the folder, and all of it is on disk before it is named.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive_faults.hpp"
#include "archive_links.hpp"
#include "archive_reader.hpp"
#include "archive_test_hook.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Writeback of a large extracted file starts for each stretch as it is
// written, so the disk works while the archive is still unpacked and the
// closing flush waits for little. Small files are left to that one flush: a
// write-out started for each of them cost a disk request each.
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  ~Writeback() {
    if (started_ > 0) ::sync_file_range(fd_, started_, 0, SYNC_FILE_RANGE_WRITE);
  }
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  void written(off_t upto) {
    if (upto - started_ < kStretch) return;
    ::sync_file_range(fd_, started_, upto - started_, SYNC_FILE_RANGE_WRITE);
    started_ = upto;
  }

 private:
  static constexpr off_t kStretch = 1 << 20;
  int fd_;
  off_t started_ = 0;
};

// The umask, which mkdirat and openat apply to the modes they are given;
// 0777 (modes always set again) when it cannot be read without changing it.
mode_t current_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 0777;
  char line[256];
  mode_t mask = 0777;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "Umask:", 6) == 0) mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
  std::fclose(status);
  return mask;
}

std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Every entry is created relative to its folder's open descriptor, and every
// folder on the way is opened without following a link: an entry can never be
// written through a link, and no path is resolved again from the top. The
// last folder stays open, since entries come folder by folder.
class Tree {
 public:
  Tree(int root, InstallFault* fault) : root_(root), fault_(fault) {}

  // The folder `parent` (clean, relative; empty for the root), with the
  // folders missing on its way created as they are by tar.
  Result<int> folder(std::string_view parent) {
    if (parent.empty()) return root_;
    if (last_.get() >= 0 && parent == last_path_) return last_.get();
    last_.reset();
    auto opened = walk(parent, true);
    if (!opened) return fail(opened.error());
    last_ = std::move(*opened);
    last_path_ = parent;
    return last_.get();
  }

  // A folder on its own way, not kept (a hard link's target's).
  Result<UniqueFd> open_existing(std::string_view parent) {
    if (parent.empty()) return UniqueFd(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    return walk(parent, false);
  }

 private:
  Result<UniqueFd> walk(std::string_view parent, bool create) {
    UniqueFd at;
    std::size_t start = 0;
    while (start < parent.size()) {
      const std::size_t end = std::min(parent.find('/', start), parent.size());
      name_.assign(parent.substr(start, end - start));
      start = end + 1;
      if (name_.empty() || name_ == ".") continue;
      const int base = at.get() >= 0 ? at.get() : root_;
      int fd = ::openat(base, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const std::string so_far(parent.substr(0, end));
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(base, name_.c_str(), 0755) != 0 && errno != EEXIST)
          return fail(os_fault("Cannot create " + so_far, errno, fault_).error());
        fd = ::openat(base, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
        return fail(release_fault("The archive writes through a link or a file: " + so_far, fault_).error());
      if (fd < 0) return fail(os_fault("Cannot open " + so_far, errno, fault_).error());
      at.reset(fd);
    }
    return at;
  }

  int root_;
  InstallFault* fault_;
  UniqueFd last_;
  std::string last_path_;
  std::string name_;
};

// Makes room for a new entry where an earlier one of the same name is (the
// later entry wins, as with tar); a folder is never replaced, so every folder
// opened on the way stays one.
Status make_room(int folder, const std::string& leaf, const std::string& path, InstallFault* fault) {
  struct stat st {};
  if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return os_fault("Cannot extract " + path, errno, fault);
  if (S_ISDIR(st.st_mode)) return release_fault("The archive has a folder and another entry named " + path, fault);
  if (::unlinkat(folder, leaf.c_str(), 0) != 0) return os_fault("Cannot extract " + path, errno, fault);
  return success();
}

struct Times {
  timespec values[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  bool any = false;
};

Times entry_times(archive_entry* entry) {
  Times t;
  if (archive_entry_atime_is_set(entry)) {
    t.values[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    t.any = true;
  }
  if (archive_entry_mtime_is_set(entry)) {
    t.values[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    t.any = true;
  }
  return t;
}

// Whether the file system holds no file of `size` bytes, tried on the
// entry's own file (a hole is made, no block written); a size past the
// process's own limit on files is not the file system's to refuse.
bool past_largest_file(int fd, la_int64_t size) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur)
    return false;
  return ::ftruncate(fd, static_cast<off_t>(size)) != 0 && errno == EFBIG;
}

// A failed write of the entry's data. "File too large" is the release's fault
// when the entry declares a size that its file system cannot hold, whatever
// the disk's room: trying again never helps.
Status write_fault(int error, int fd, la_int64_t entry_size, const std::string& path, InstallFault* fault) {
  if (error == EFBIG && past_largest_file(fd, entry_size))
    return release_fault("Cannot write " + path + ": " + os_error_text(error) + "; its size of " +
                             std::to_string(entry_size) + " bytes is past what the file system holds",
                         fault);
  return os_fault("Cannot write " + path, error, fault);
}

// Writes the entry's data at its offsets (a sparse entry leaves holes).
Status copy_data(archive* in, const Source& source, int fd, la_int64_t entry_size, const std::string& path,
                 InstallFault* fault) {
  Writeback writeback(fd);
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t end = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return reader_fault(in, source, fault);
    if (const int error = injected(ExtractionStep::write)) return write_fault(error, fd, entry_size, path, fault);
    const char* bytes = static_cast<const char*>(buffer);
    for (std::size_t done = 0; done < size;) {
      const off_t at = static_cast<off_t>(offset) + static_cast<off_t>(done);
      const ssize_t n = ::pwrite(fd, bytes + done, size - done, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return write_fault(n < 0 ? errno : EIO, fd, entry_size, path, fault);
      done += static_cast<std::size_t>(n);
    }
    end = std::max(end, offset + static_cast<la_int64_t>(size));
    writeback.written(static_cast<off_t>(end));
  }
  if (entry_size > end && ::ftruncate(fd, static_cast<off_t>(entry_size)) != 0)
    return write_fault(errno, fd, entry_size, path, fault);
  return success();
}

// The owner can always read and write what it extracted (and search its
// folders), whatever the archive says: a mode-000 entry would otherwise
// fail the extraction for an ordinary user and leave a folder nobody but
// root can remove.
mode_t entry_mode(archive_entry* entry, mode_t type) {
  return (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600);
}

struct Extraction {
  const Reader& reader;
  Tree tree;
  mode_t umask;
  InstallFault* fault;
  // What must be resolved once the tree is whole: the symbolic links, and
  // the hard links that gave one a second name (elsewhere, it reads otherwise).
  LinkTable links;
  // Folder times are set last: what is written into a folder changes them.
  std::vector<std::pair<std::string, Times>> folder_times;
  std::string leaf;

  Status regular_file(archive_entry* entry, int folder, const std::string& path) {
    const mode_t mode = entry_mode(entry, AE_IFREG);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(folder, leaf.c_str(), flags, mode));
    if (fd.get() < 0 && errno == EEXIST) {
      if (auto s = make_room(folder, leaf, path, fault); !s) return s;
      fd.reset(::openat(folder, leaf.c_str(), flags, mode));
    }
    if (fd.get() < 0) return os_fault("Cannot extract " + path, errno, fault);
    if (archive_entry_size(entry) > 0)
      if (auto s = copy_data(reader.get(), *reader.source, fd.get(), archive_entry_size(entry), path, fault); !s)
        return s;
    if ((mode & umask) != 0 && ::fchmod(fd.get(), mode) != 0) return os_fault("Cannot extract " + path, errno, fault);
    if (const Times t = entry_times(entry); t.any && ::futimens(fd.get(), t.values) != 0)
      return os_fault("Cannot extract " + path, errno, fault);
    // A failed close is a failed write (of a network file system, say).
    if (!fd.close()) return os_fault("Cannot write " + path, errno, fault);
    return success();
  }

  Status folder_entry(archive_entry* entry, int folder, const std::string& path) {
    const mode_t mode = entry_mode(entry, AE_IFDIR);
    bool made = ::mkdirat(folder, leaf.c_str(), mode) == 0;
    if (!made) {
      if (errno != EEXIST) return os_fault("Cannot create " + path, errno, fault);
      struct stat st {};
      if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_fault("Cannot create " + path, errno, fault);
      if (!S_ISDIR(st.st_mode)) {
        if (auto s = make_room(folder, leaf, path, fault); !s) return s;
        if (::mkdirat(folder, leaf.c_str(), mode) != 0) return os_fault("Cannot create " + path, errno, fault);
        made = true;
      }
    }
    if ((!made || (mode & umask) != 0) && ::fchmodat(folder, leaf.c_str(), mode, 0) != 0)
      return os_fault("Cannot create " + path, errno, fault);
    if (const Times t = entry_times(entry); t.any) folder_times.emplace_back(path, t);
    return success();
  }

  Status symbolic_link(archive_entry* entry, int folder, const std::string& path) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(path, target))
      return release_fault("The archive has a link leaving its folder: " + path, fault);
    int rc = ::symlinkat(target, folder, leaf.c_str());
    if (rc != 0 && errno == EEXIST) {
      if (auto s = make_room(folder, leaf, path, fault); !s) return s;
      rc = ::symlinkat(target, folder, leaf.c_str());
    }
    if (rc != 0) return os_fault("Cannot extract " + path, errno, fault);
    links.add(path, target);
    if (const Times t = entry_times(entry); t.any)
      (void)::utimensat(folder, leaf.c_str(), t.values, AT_SYMLINK_NOFOLLOW);
    return success();
  }

  Status hard_link(const char* raw_target, int folder, const std::string& path) {
    auto target = clean_entry_path(raw_target);
    if (!target) return release_fault("The archive has a link leaving its folder: " + path, fault);
    const auto [target_parent, target_leaf_view] = split_parent(*target);
    const std::string target_leaf(target_leaf_view);
    auto target_folder = tree.open_existing(target_parent);
    if (!target_folder) return fail(target_folder.error());
    struct stat st {};
    if (::fstatat(target_folder->get(), target_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return os_fault("Cannot extract " + path, errno, fault);
    // link(2) refuses a folder with EPERM, which would read as the disk's fault.
    if (S_ISDIR(st.st_mode)) return release_fault("The archive has a hard link to a folder: " + path, fault);
    // A second name of a symbolic link is that link at this path, judged here.
    std::string link_target;
    if (S_ISLNK(st.st_mode)) {
      auto read = read_link(target_folder->get(), target_leaf, path);
      if (!read) return fail(read.error());
      if (!link_stays_inside(path, *read))
        return release_fault("The archive has a link leaving its folder: " + path, fault);
      link_target = std::move(*read);
    }
    int rc = ::linkat(target_folder->get(), target_leaf.c_str(), folder, leaf.c_str(), 0);
    if (rc != 0 && errno == EEXIST) {
      if (auto s = make_room(folder, leaf, path, fault); !s) return s;
      rc = ::linkat(target_folder->get(), target_leaf.c_str(), folder, leaf.c_str(), 0);
    }
    if (rc != 0) return os_fault("Cannot extract " + path, errno, fault);
    if (S_ISLNK(st.st_mode)) links.add(path, std::move(link_target));
    return success();
  }

  // The target of the link `name` in folder, for the entry at path.
  Result<std::string> read_link(int folder, const std::string& name, const std::string& path) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_fault("Cannot extract " + path, errno, fault).error());
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  Status entries() {
    archive* in = reader.get();
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(in, &entry);
      if (r == ARCHIVE_EOF) return success();
      if (r != ARCHIVE_OK) return reader_fault(in, *reader.source, fault);
      const mode_t type = archive_entry_filetype(entry);
      if (type == AE_IFDIR && names_the_folder(archive_entry_pathname(entry))) continue;
      auto path = clean_entry_path(archive_entry_pathname(entry));
      if (!path)
        return release_fault("The archive has an entry outside its folder: " + std::string(archive_entry_pathname(entry)),
                             fault);
      const char* hardlink = archive_entry_hardlink(entry);
      if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return release_fault("The archive has a special file: " + *path, fault);
      const auto [parent, leaf_view] = split_parent(*path);
      auto folder = tree.folder(parent);
      if (!folder) return fail(folder.error());
      leaf.assign(leaf_view);
      // Whatever was at this path is replaced; a link made here is added again.
      links.remove(*path);
      Status s = hardlink ? hard_link(hardlink, *folder, *path)
                 : type == AE_IFDIR ? folder_entry(entry, *folder, *path)
                 : type == AE_IFLNK ? symbolic_link(entry, *folder, *path)
                                    : regular_file(entry, *folder, *path);
      if (!s) return s;
    }
  }

  // Only folders were ever opened on the way to a folder, and no folder was
  // replaced since: its path leads to it without passing a link.
  void set_folder_times(int root) {
    for (const auto& [path, t] : folder_times) (void)::utimensat(root, path.c_str(), t.values, AT_SYMLINK_NOFOLLOW);
  }
};

// Everything written on the folder's file system on disk, in one flush: an
// fsync per file waited for a journal commit each, minutes for many small files.
Status sync_file_system(int folder, const fs::path& name, InstallFault* fault) {
  if (::syncfs(folder) != 0) return os_fault("Cannot write " + name.string() + " to disk", errno, fault);
  return success();
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& destination, InstallFault* fault,
                       const FileDigest* expected) {
  if (::mkdir(destination.c_str(), 0755) != 0) return os_fault("Cannot create " + destination.string(), errno, fault);
  const UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int open_error = errno;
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
  std::optional<Extraction> extraction;
  Status result = root.get() < 0 ? os_fault("Cannot open " + destination.string(), open_error, fault)
                  : !in          ? Status(fail(in.error()))
                                 : success();
  if (result) {
    extraction.emplace(*in, Tree(root.get(), fault), current_umask(), fault);
    result = extraction->entries();
    if (result) extraction->set_folder_times(root.get());
  }
  // What cannot be read as an archive at all is the release's, as a damaged
  // entry is; unless the copy here differs from it (below).
  if (!in) set_fault(fault, is_read_disk_error(read_error) ? InstallFault::disk : InstallFault::release);
  if (expected) {
    // A mismatch explains any other failure too: the copy here is damaged.
    auto d = digest.get();
    if (!d || d->size != expected->size || d->sha256 != expected->sha256) {
      set_fault(fault, InstallFault::damaged_archive);
      result = fail("The downloaded update does not match its size and SHA-256");
    }
  }
  // No link, followed, leaves the folder; and all of it is on disk before
  // anything names it, so a power cut cannot leave a version whose files are
  // empty.
  if (result) result = extraction->links.check(fault);
  if (result) result = sync_file_system(root.get(), destination, fault);
  extraction.reset();
  if (!result) remove_tree(destination);
  return result;
}

std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return {};
  // A folder its owner cannot read or write is made so first; links are never
  // followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : ec;
  if (!S_ISDIR(st.st_mode)) return ec;
  ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory) (void)remove_tree(it->path());
  fs::remove_all(path, ec);
  return ec;
}

}  // namespace kalo::updates
