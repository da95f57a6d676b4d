// One row of a table of page files kept uncompressed in the program's memory
// image, as `kalo-context-generator plain-pages` writes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kalo::shell {

struct PlainFile {
  std::string_view path;  // relative, "/" between folders, no leading "/"
  std::optional<std::uint64_t> last_modified;  // seconds since 1970-01-01 UTC
  std::optional<std::uint64_t> created;        // seconds since 1970-01-01 UTC
  std::array<unsigned char, 32> sha256;
  std::span<const unsigned char> data;
};

}  // namespace kalo::shell
