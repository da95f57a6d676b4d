// The shell's own compressed copy of a program's page files, and the rule by which a
// window's page requests are answered from it. Everything here is constant data made
// by the build; all operations are read-only and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalo::shell {

// SipHash-1-3 with 128-bit output over `data`, keyed (0, hash_key); the layout of
// every PerfectHashMap depends on exactly this function.
struct PerfectHash {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};
PerfectHash perfect_hash(std::string_view data, std::uint64_t hash_key);

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

template <class V>
struct PerfectHashEntry {
  std::string_view key;
  V value;
};

// Read-only map whose layout the build computed: every key sits in the slot that
// `slot_of` gives for it.
template <class V>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const PerfectHashEntry<V>> entries;

  // Slot of `key` in `entries`, or nothing for a map without displacement pairs.
  std::optional<std::size_t> slot_of(std::string_view key) const {
    if (displacements.empty() || entries.empty()) return std::nullopt;
    const PerfectHash h = perfect_hash(key, hash_key);
    const Displacement& d = displacements[h.g % displacements.size()];
    const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32 on purpose
    return mixed % entries.size();
  }

  const V* find(std::string_view key) const {
    const auto slot = slot_of(key);
    if (!slot) return nullptr;
    const auto& entry = entries[*slot];
    return entry.key == key ? &entry.value : nullptr;
  }
};

struct ContentHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view source;  // "'sha256-<base64 of the digest>'", 53 characters
};

struct ShellAssetTable {
  PerfectHashMap<std::string_view> files;  // absolute path -> one Brotli stream
  std::span<const ContentHash> script_hashes;
  PerfectHashMap<std::span<const ContentHash>> page_script_hashes;

  // Decompressed bytes of the file under `key`; nothing when absent or when its
  // stream does not decode completely.
  std::optional<std::string> get(std::string_view key) const;
  // `script_hashes`, then the page's own inline-script hashes when it has any.
  std::vector<ContentHash> content_hashes(std::string_view page_key) const;
  // Every (key, stored Brotli bytes) pair in slot order.
  std::vector<std::pair<std::string_view, std::string_view>> all_files() const;
};

// Content type of a file: from its leading bytes where they identify it (PNG, icons,
// other binary image and font formats), otherwise from the extension of `path`.
std::string_view content_type_for(std::string_view path, std::string_view bytes);

struct PageResponse {
  std::string key;           // the key that answered, e.g. "/index.html"
  std::string body;          // decompressed bytes
  std::string_view content_type;
};

// Answers one page request of a window. `request_path` is the path part of the
// request URL (no query or fragment), still percent-encoded. Tries the key, then
// key + ".html", key + "/index.html", then "/index.html"; nothing when none decodes.
std::optional<PageResponse> serve_page_request(const ShellAssetTable& table, std::string_view request_path);

// The key that a request path names before any fallback ("/" -> "/index.html").
std::string page_key_for(std::string_view request_path);

}  // namespace kalo::shell
