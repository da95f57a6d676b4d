// The built-in, uncompressed page files that the HTTP server answers from.
// The rows are generated at build time from the page's build output, sorted by
// path in ascending byte order; nothing is read from disk at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kalo/shell/plain_files.hpp"

namespace kalo::updater::server {

// path (relative, "/" between folders, no leading "/"), modification and
// creation times, SHA-256, bytes.
using AssetEntry = kalo::shell::PlainFile;

// One file as Assets::get yields it.
struct AssetFile {
  std::span<const unsigned char> data;
  std::array<unsigned char, 32> sha256;
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> created;
};

// The generated rows: the files of the page build.
std::span<const AssetEntry> generated_assets();

// Lookup over any sorted table: backslashes count as slashes; otherwise the
// path must equal a row's path byte for byte (no decoding, no normalising).
std::optional<AssetFile> find_asset(std::span<const AssetEntry> table, std::string_view path);

struct Assets {
  static std::optional<AssetFile> get(std::string_view path) { return find_asset(generated_assets(), path); }
};

}  // namespace kalo::updater::server
