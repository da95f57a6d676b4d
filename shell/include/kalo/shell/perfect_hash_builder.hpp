// Build-time side of PerfectHashMap: finds a hash key and displacement pairs under
// which every key of a set lands in a slot of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kalo/shell/asset_table.hpp"
#include "kalo/support/result.hpp"

namespace kalo::shell {

struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slots;  // slots[s] = index into the input keys of the key in slot s
};

// Deterministic for a given `seed`. Fails on duplicate keys, or when no layout is found
// within a bounded number of hash keys (practically never).
Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys, std::uint64_t seed = 0x6b616c6f);

}  // namespace kalo::shell
