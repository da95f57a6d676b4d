/*
 * Builds a minimal perfect-hash layout, with one slot per key, by hashing and displacing.
 * build_perfect_hash rejects duplicate keys, then draws candidate hash keys from a splitmix64
 * sequence seeded by `seed`, so a given seed always gives the same layout. try_hash_key groups the
 * keys into buckets and places the biggest buckets first. For each bucket it searches displacement
 * pairs until every key in the bucket lands in a free slot that is distinct from its neighbours'
 * slots.
 */
#include "kalo/shell/perfect_hash_builder.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace kalo::shell {
namespace {

// Keys per displacement pair on average; small buckets keep the search short.
constexpr std::size_t kKeysPerBucket = 5;
// The number of candidate hash keys tried before the build gives up.
constexpr int kMaxHashKeys = 64;

// Advances `state` in place, so successive calls walk one fixed sequence for a given seed.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_hash_key(std::span<const std::string_view> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  std::vector<PerfectHash> hashes;
  hashes.reserve(n);
  for (const auto key : keys) hashes.push_back(perfect_hash(key, hash_key));

  // Ceiling division. For example, n = 12 gives (12 + 4) / 5 = 3 buckets, and n = 1 gives one
  // bucket.
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Larger buckets are placed while the table is still emptiest. The stable sort keeps equal-sized
  // buckets in index order, so the result stays deterministic.
  std::stable_sort(order.begin(), order.end(),
                   [&buckets](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHashLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(bucket_count, Displacement{});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  // Maps each slot to the index of the key that owns it. Every slot is filled by the end, because
  // n keys occupy n slots.
  layout.slots.assign(n, kFree);
  // Marks which slots the bucket under trial claims, without clearing between trials.
  std::vector<std::uint64_t> claimed(n, 0);
  // A slot stamped with the current trial number is taken within this trial. Raising the number
  // voids all earlier stamps at once.
  std::uint64_t trial = 0;
  std::vector<std::size_t> trial_slots;

  const auto table = static_cast<std::uint32_t>(n);
  for (const std::size_t b : order) {
    const auto& bucket = buckets[b];
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < table && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < table && !placed; ++d2) {
        ++trial;
        trial_slots.clear();
        bool fits = true;
        for (const std::size_t i : bucket) {
          // The arithmetic is unsigned 32-bit and wraps on overflow. The modulo by n then keeps
          // the slot in range.
          const std::uint32_t mixed = d2 + hashes[i].f1 * d1 + hashes[i].f2;
          const std::size_t slot = mixed % n;
          // This rejects a slot that an earlier bucket owns, or one that another key of this same
          // bucket just claimed.
          if (layout.slots[slot] != kFree || claimed[slot] == trial) {
            fits = false;
            break;
          }
          claimed[slot] = trial;
          trial_slots.push_back(slot);
        }
        if (!fits) continue;
        // Slots are committed only after every key of the bucket fits, so a failed trial leaves
        // the layout untouched.
        for (std::size_t k = 0; k < bucket.size(); ++k) layout.slots[trial_slots[k]] = bucket[k];
        layout.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    // Each bucket tries at most n × n pairs. If one bucket cannot be placed, the whole hash key is
    // discarded.
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

Result<PerfectHashLayout> build_perfect_hash(std::span<const std::string_view> keys, std::uint64_t seed) {
  std::set<std::string_view> seen;
  // Two equal keys would always hash to the same slot, so no layout could exist for them.
  for (const auto key : keys)
    if (!seen.insert(key).second) return fail("duplicate key \"" + std::string(key) + "\" in a perfect-hash map");
  std::uint64_t state = seed;
  // With no keys, the layout still carries a hash key but has empty tables.
  if (keys.empty()) return PerfectHashLayout{splitmix64(state), {}, {}};
  for (int attempt = 0; attempt < kMaxHashKeys; ++attempt) {
    if (auto layout = try_hash_key(keys, splitmix64(state))) return std::move(*layout);
  }
  return fail("no perfect-hash layout found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace kalo::shell
