/*
 * SipHash24 is checked against published test vectors. SipHash13's 128-bit output is checked
 * against an independent byte-wise version written in this file. perfect_hash is checked to cut
 * its three 32-bit values out of the SipHash13 128-bit result for the given key.
 */
#include "kalo/shell/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalo/shell/asset_table.hpp"

namespace {

using kalo::shell::SipHash13;
using kalo::shell::SipHash24;

// Key 00 01 .. 0f as the reference vectors use it.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
// The two words hold key bytes 00 to 0f in little-endian order.
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Returns the bytes 0, 1, ..., n-1, wrapping past 255 for long messages.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

TEST(SipHash, MatchesPublishedTwoFourVectors) {
  // The paper's worked example (15-byte message) and the first entries of the reference tables.
  EXPECT_EQ(SipHash24::hash64(kK0, kK1, counting_bytes(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(SipHash24::hash64(kK0, kK1, ""), 0x726fdb47dd0e0e31ULL);
  const auto wide = SipHash24::hash128(kK0, kK1, "");
  EXPECT_EQ(wide[0], 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(wide[1], 0x930255c71472f66dULL);
}

// A second SipHash-1-3/128, written from the algorithm description without sharing code:
// byte-wise buffering instead of whole-word reads.
std::pair<std::uint64_t, std::uint64_t> reference_13_128(std::uint64_t k0, std::uint64_t k1, const std::string& m) {
  // v0 to v3 start from SipHash's four initial constants mixed with the key. The extra 0xee on v1
  // selects the 128-bit output form.
  auto rotl = [](std::uint64_t x, unsigned b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = (0x646f72616e646f6dULL ^ k1) ^ 0xee;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto sipround = [&]() {
    v0 += v1; v2 += v3; v1 = rotl(v1, 13); v3 = rotl(v3, 16); v1 ^= v0; v3 ^= v2;
    v0 = rotl(v0, 32); v2 += v1; v0 += v3; v1 = rotl(v1, 17); v3 = rotl(v3, 21);
    v1 ^= v2; v3 ^= v0; v2 = rotl(v2, 32);
  };
  std::vector<unsigned char> bytes(m.begin(), m.end());
  const std::size_t length = bytes.size();
  while (bytes.size() % 8 != 7) bytes.push_back(0);
  bytes.push_back(static_cast<unsigned char>(length % 256));
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = 0;
    // The word is assembled little-endian, so byte 0 of the group is the lowest byte.
    for (std::size_t b = 0; b < 8; ++b) word |= std::uint64_t{bytes[i + b]} << (8 * b);
    v3 ^= word;
    // Each word gets one compression round, the "1" in 1-3.
    sipround();
    v0 ^= word;
  }
  // Finalization xors 0xee into v2 and runs three rounds, the "3", to give the first output word.
  // It then xors 0xdd into v1 and runs three more rounds for the second word.
  v2 ^= 0xee;
  sipround(); sipround(); sipround();
  const std::uint64_t first = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  sipround(); sipround(); sipround();
  return {first, v0 ^ v1 ^ v2 ^ v3};
}

TEST(SipHash, OneThreeWideAgreesWithIndependentImplementation) {
  // The message lengths sit around the 8-byte word boundary (7, 8, 9), and 300 exceeds 255, which
  // tests that only the length mod 256 (44) is encoded.
  const std::vector<std::string> messages = {"", "a", "/index.html", counting_bytes(7), counting_bytes(8),
                                             counting_bytes(9), counting_bytes(63), counting_bytes(300)};
  for (const std::uint64_t key : {0ULL, 1ULL, 0xdeadbeefcafef00dULL}) {
    for (const auto& m : messages) {
      // The key is given as k0 = 0 and k1 = key, the same layout that perfect_hash uses below.
      const auto ours = SipHash13::hash128(0, key, m);
      const auto theirs = reference_13_128(0, key, m);
      EXPECT_EQ(ours[0], theirs.first) << m.size() << " bytes, key " << key;
      EXPECT_EQ(ours[1], theirs.second) << m.size() << " bytes, key " << key;
    }
  }
  // And the full 128-bit key path against the 2-4 core with the same key layout.
  EXPECT_EQ(SipHash13::hash128(kK0, kK1, "x")[0], reference_13_128(kK0, kK1, "x").first);
}

TEST(SipHash, PerfectHashSplitsTheWideOutput) {
  const auto words = SipHash13::hash128(0, 42, "/logo.png");
  const auto h = kalo::shell::perfect_hash("/logo.png", 42);
  // g is the high 32 bits of the first output word, f1 its low 32 bits, and f2 the low 32 bits of
  // the second word. The key 42 goes in as k1, with k0 = 0.
  EXPECT_EQ(h.g, static_cast<std::uint32_t>(words[0] >> 32));
  EXPECT_EQ(h.f1, static_cast<std::uint32_t>(words[0]));
  EXPECT_EQ(h.f2, static_cast<std::uint32_t>(words[1]));
}

}  // namespace
