/*
 * build_perfect_hash takes a list of keys and returns a layout: a hash key, one displacement per
 * five keys (rounded up), and `slots`, which gives for each slot the index of the key placed
 * there. The test turns the slots into entries in slot order, each carrying the key and its
 * original index. PerfectHashMap then combines the layout and the entries to look keys up. The
 * tests check that every key gets its own slot at many sizes, that lookup matches exactly, that an
 * empty key list and duplicate keys are handled, and that two builds from the same keys agree.
 */
#include "kalo/shell/perfect_hash_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kalo::shell;

// The key strings, the layout and the entries are kept together, so map() can build a lookup over
// them as often as needed.
struct BuiltMap {
  std::vector<std::string> keys;
  PerfectHashLayout layout;
  std::vector<PerfectHashEntry<int>> entries;
  PerfectHashMap<int> map() const { return {layout.hash_key, layout.displacements, entries}; }
};

BuiltMap build(std::vector<std::string> keys) {
  BuiltMap b;
  b.keys = std::move(keys);
  std::vector<std::string_view> views(b.keys.begin(), b.keys.end());
  auto layout = build_perfect_hash(views);
  EXPECT_TRUE(layout.ok());
  b.layout = std::move(*layout);
  // The loop walks the slots in order, so entries[slot] holds the key that the layout placed in
  // that slot, with that key's original position as its value.
  for (const std::size_t index : b.layout.slots)
    b.entries.push_back({b.keys[index], static_cast<int>(index)});
  return b;
}

TEST(PerfectHash, EveryKeySitsInItsOwnSlotForSeveralSizes) {
  for (const std::size_t n : {1u, 2u, 5u, 6u, 7u, 31u, 200u, 2000u}) {
    std::vector<std::string> keys;
    // Multiplying by 7919 spreads the numbers, so the keys share a long prefix and suffix but
    // differ in the middle.
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
    const BuiltMap b = build(keys);
    const auto map = b.map();
    ASSERT_EQ(map.entries.size(), n);
    // The displacement count must be n divided by 5, rounded up. For example, n = 31 gives
    // (31+4)/5 = 7, and n = 1 gives 1.
    EXPECT_EQ(map.displacements.size(), (n + 4) / 5) << n;
    for (std::size_t slot = 0; slot < n; ++slot) {
      // Hashing each stored key must lead back to the slot it was stored in, which proves that no
      // two keys collide.
      ASSERT_EQ(map.slot_of(map.entries[slot].key), slot) << n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const int* found = map.find(b.keys[i]);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, static_cast<int>(i));
    }
    EXPECT_EQ(map.find("/assets/missing.js"), nullptr);
  }
}

TEST(PerfectHash, LookupIsExactAndCaseSensitive) {
  const BuiltMap b = build({"/index.html", "/logo.png", "/a", ""});
  const auto map = b.map();
  for (const char* absent : {"/Index.html", "/index.htm", "/index.html ", "index.html", "/logo.pn", "/a/"})
    EXPECT_EQ(map.find(absent), nullptr) << absent;
  // The keys "", "/a" and the others are exact strings, so "/a" has index 2 in the build list.
  ASSERT_NE(map.find(""), nullptr);  // the empty key is a key like any other
  EXPECT_EQ(*map.find("/a"), 2);
}

TEST(PerfectHash, EmptyMapHasKeyButNoPairsAndFindsNothing) {
  const BuiltMap b = build({});
  EXPECT_TRUE(b.layout.displacements.empty());
  EXPECT_TRUE(b.layout.slots.empty());
  // The layout still gets a non-zero hash key when no keys are given.
  EXPECT_NE(b.layout.hash_key, 0u);
  EXPECT_EQ(b.map().find(""), nullptr);
  EXPECT_EQ(b.map().find("/index.html"), nullptr);
}

TEST(PerfectHash, RefusesDuplicateKeysAndIsDeterministic) {
  const std::vector<std::string_view> dup = {"/a", "/b", "/a"};
  // The repeated "/a" makes the build fail. For the seven distinct keys, two builds must choose
  // the same hash key and the same slot order.
  EXPECT_FALSE(build_perfect_hash(dup).ok());
  const std::vector<std::string_view> keys = {"/a", "/b", "/c", "/d", "/e", "/f", "/g"};
  const auto one = build_perfect_hash(keys);
  const auto two = build_perfect_hash(keys);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->hash_key, two->hash_key);
  EXPECT_EQ(one->slots, two->slots);
}

}  // namespace
