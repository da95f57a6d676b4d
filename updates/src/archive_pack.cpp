// Packing a folder into a release archive (gzip-compressed tar), for the
// maker's tool.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "kalo/support/os_error.hpp"
#include "kalo/updates/archive.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using WriteArchive = std::unique_ptr<archive, WriteFree>;

// Bytes of a regular file are copied into the archive in blocks of this size (64 KiB).
constexpr std::size_t kBlockSize = 1 << 16;

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

}  // namespace

// Every path under folder is gathered first and sorted, so the entry order depends only on the
// paths. Each path is then written with its lstat metadata and its path relative to folder. Links
// are stored as links, folders as headers only, and regular files with their bytes. Any other kind
// of file stops the packing.
Status write_archive(const fs::path& folder, const fs::path& archive_path) {
  WriteArchive out(archive_write_new());
  archive_write_add_filter_gzip(out.get());
  archive_write_set_format_pax_restricted(out.get());
  if (archive_write_open_filename(out.get(), archive_path.c_str()) != ARCHIVE_OK)
    return fail("Cannot create " + archive_path.string() + ": " + archive_error(out.get()));
  std::vector<fs::path> paths;
  std::error_code ec;
  // The iterator's default options do not follow links to folders, so a linked folder is packed as
  // a link, not as the folder's contents.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.push_back(it->path());
  if (ec) return fail("Cannot read " + folder.string() + ": " + ec.message());
  // Paths compare element by element, so a folder ("a") sorts before what it holds ("a/b").
  std::sort(paths.begin(), paths.end());
  std::vector<char> buffer(kBlockSize);
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("Cannot read " + path.string() + ": " + last_os_error_text());
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_copy_stat(entry.get(), &st);
    // The owner and group are written as 0, whatever the files' owner on the packing machine is.
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_pathname(entry.get(), path.lexically_relative(folder).c_str());
    std::string link;
    if (S_ISLNK(st.st_mode)) {
      // Since lstat did not follow the link, its target text is stored as written.
      link = fs::read_symlink(path, ec).string();
      archive_entry_set_symlink(entry.get(), link.c_str());
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return fail("Cannot pack the special file " + path.string());
    }
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
      return fail("Cannot pack " + path.string() + ": " + archive_error(out.get()));
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      // A short last read still leaves its count in gcount, so the loop runs once more for it. For
      // example, a 150 KiB file is written as 64, 64 and 22 KiB.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        if (archive_write_data(out.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) < 0)
          return fail("Cannot pack " + path.string() + ": " + archive_error(out.get()));
    }
  }
  // Closing writes out what the compressor still holds; a failure here leaves the archive
  // incomplete.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("Cannot finish " + archive_path.string() + ": " + archive_error(out.get()));
  return success();
}

}  // namespace kalo::updates
