// Reading a release archive (gzip-compressed tar) and naming its entries.
#pragma once

#include <archive.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/archive.hpp"

namespace kalo::updates::detail {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;

inline constexpr std::size_t kReadBlockSize = 1 << 16;

// The archive's file, read by our own callback so that a read error of the
// disk reaches the extraction with its errno (a disk fault, not a damaged
// archive).
struct Source {
  UniqueFd fd;
  int error = 0;  // of the failed read, which the decompressor may report in words of its own
  std::vector<char> buffer = std::vector<char>(kReadBlockSize);
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

// The reader is freed before the file it reads.
struct Reader {
  std::unique_ptr<Source> source;
  ReadArchive archive;
  ::archive* get() const { return archive.get(); }
};

// `read_error`, when given, is set to the system's error of a failed open or
// first read (zero when the archive's start itself is at fault).
Result<Reader> open_for_reading(const std::filesystem::path& path, int* read_error = nullptr);

// A failure of the reader: the disk's when the system failed a read, else a
// damaged archive (the release's).
Status reader_fault(archive* in, const Source& source, InstallFault* fault);

// An entry that names the folder itself ("." or "./", as `tar -C dir .` writes).
bool names_the_folder(const char* raw);

// The entry's path with its "." and empty parts dropped ("./a//./b" is
// "a/b"), or nothing when it is absolute, empty or has a ".." part.
std::optional<std::string> clean_entry_path(const char* raw);

}  // namespace kalo::updates::detail
