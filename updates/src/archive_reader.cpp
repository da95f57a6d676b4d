/*
 * Opens a release archive through a read callback of its own, so that a failed read of the disk
 * keeps its errno in the Source, apart from the decompressor's own wording. reader_fault then uses
 * that saved errno to tell a disk fault from a damaged release. open_for_reading must succeed
 * before any header is read, and libarchive calls read_source whenever it needs bytes. Entry paths
 * are cleaned before they are compared, and read_archive_file uses this to pull one small named
 * file out of an archive.
 */
#include "archive_reader.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "archive_faults.hpp"
#include "archive_test_hook.hpp"
#include "kalo/support/os_error.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Hands libarchive the next stretch of the file in the Source's buffer. A read of zero bytes
// returns 0, the end of the data. A test's injected fault fails the step with that errno before
// any read is made.
la_ssize_t read_source(archive* a, void* data, const void** block) {
  auto* source = static_cast<Source*>(data);
  if (const int error = injected(ExtractionStep::read)) {
    source->error = error;
    archive_set_error(a, error, "Cannot read the archive: %s", os_error_text(error).c_str());
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(source->fd.get(), source->buffer.data(), source->buffer.size());
    if (n >= 0) {
      *block = source->buffer.data();
      return n;
    }
    // A read cut short by a signal is simply tried again.
    if (errno == EINTR) continue;
    const int error = errno;
    source->error = error;
    archive_set_error(a, error, "Cannot read the archive: %s", os_error_text(error).c_str());
    return -1;
  }
}

}  // namespace

Result<Reader> open_for_reading(const fs::path& path, int* read_error) {
  Reader r{std::make_unique<Source>(), ReadArchive(archive_read_new())};
  r.source->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.source->fd) {
    // A missing archive reports zero; any other failed open reports its errno.
    if (read_error) *read_error = errno == ENOENT ? 0 : errno;
    return fail("Cannot open the archive " + path.filename().string() + ": " + last_os_error_text());
  }
  archive_read_support_filter_gzip(r.get());
  archive_read_support_format_tar(r.get());
  if (archive_read_open(r.get(), r.source.get(), nullptr, &read_source, nullptr) != ARCHIVE_OK) {
    // The errno saved by the callback comes first. Otherwise the archive's own errno is used, kept
    // at zero or above.
    if (read_error) *read_error = r.source->error ? r.source->error : std::max(0, archive_errno(r.get()));
    return fail("Cannot open the archive " + path.filename().string() + ": " + archive_error(r.get()));
  }
  return r;
}

// Both saved errnos are checked for a disk fault before the failure is blamed on the release.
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

// For example, ".", "./" and "././" all name the folder, but "./a" does not.
bool names_the_folder(const char* raw) {
  if (!raw) return false;
  std::string_view path(raw);
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with("/")) path.remove_suffix(1);
  return path.empty() || path == ".";
}

// A part is read up to each '/'. When no '/' is left, end is the size and start moves past it,
// which ends the loop after the last part. For example, "./a//./b/" gives the parts ".", "a", "",
// ".", "b" and "", which become "a/b".
std::optional<std::string> clean_entry_path(const char* raw) {
  if (!raw || raw[0] == '/') return std::nullopt;
  const std::string_view path(raw);
  std::string clean;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace detail

// Entries are scanned until the first regular file whose cleaned path equals entry_name. The size
// is checked against limit before anything is allocated. One read must return the whole entry, and
// a shorter one counts as damage.
Result<std::string> read_archive_file(const fs::path& archive_path, std::string_view entry_name, std::size_t limit) {
  using namespace detail;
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

}  // namespace kalo::updates
