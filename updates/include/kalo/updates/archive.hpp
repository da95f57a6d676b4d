// Release archives (gzip-compressed tar) and their safe extraction.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kalo/updates/crypto.hpp"
#include "kalo/updates/layout.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updates {

// Why an installation failed: the release itself (it is not tried again), the
// disk it was written to (tried again at a later start), or a waiting archive
// that no longer matches its record (fetched again).
enum class InstallFault { none, release, disk, damaged_archive };

// Extracts into destination, which must not exist yet, and writes it to disk.
// Refuses (and removes what it wrote) any entry with an absolute path or a ".."
// part, any symbolic link that resolves outside the folder (through the links
// it passes too, whether or not its target exists), and device files, FIFOs
// and sockets. With `expected`, the
// archive is hashed as it is read and must match it.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       InstallFault* fault = nullptr, const FileDigest* expected = nullptr);

// Removes a tree whatever the modes of its folders; never follows a link.
// The system's error when some of it stays.
std::error_code remove_tree(const std::filesystem::path& path);

// Test programs only: asked before each block an extraction reads from the
// archive or writes to an extracted file; a non-zero answer fails that step
// with this system error, as the disk would. Nothing else calls it.
enum class ExtractionStep { read, write };
void set_extraction_fault_for_tests(std::function<int(ExtractionStep)> fault);

// Reads one regular file of an archive into memory (at most limit bytes).
Result<std::string> read_archive_file(const std::filesystem::path& archive, std::string_view entry_name,
                                      std::size_t limit = 1 << 20);

// Writes the tree under folder into a new archive, entries relative to it.
Status write_archive(const std::filesystem::path& folder, const std::filesystem::path& archive);

// Extracts a verified archive as a new version folder of the layout's root,
// checks its manifest against the expected id and version and makes it current.
// Fails without touching `current`, saying whose fault it was. The caller holds
// the installation's lock.
Status install_version(const std::filesystem::path& root, const std::filesystem::path& archive,
                       const std::string& expected_id, const std::string& expected_version,
                       InstallFault* fault = nullptr, const FileDigest* expected_digest = nullptr);

// Points `current` at versions/<version> with one rename.
Status swap_current(const std::filesystem::path& root, const std::string& version);

// First installation from an archive into <data_home>/<id>. Without
// `allow_older`, a version older than the installed one is refused.
Result<InstallLayout> install_from_archive(const std::filesystem::path& archive, const std::filesystem::path& data_home,
                                           bool allow_older = true);

}  // namespace kalo::updates
