// SipHash with a chosen number of compression (C) and finalisation (D) rounds, in its
// 64-bit and 128-bit output forms. The page table uses SipHash-1-3/128; the rounds are
// parameters so the core can be checked against the published 2-4 vectors.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kalo::shell {

template <int C, int D>
class SipHash {
 public:
  static std::uint64_t hash64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    State s(k0, k1, false);
    s.absorb(data);
    s.v[2] ^= 0xff;
    s.rounds(D);
    return s.v[0] ^ s.v[1] ^ s.v[2] ^ s.v[3];
  }

  // {first output word, second output word}
  static std::array<std::uint64_t, 2> hash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    State s(k0, k1, true);
    s.absorb(data);
    s.v[2] ^= 0xee;
    s.rounds(D);
    const std::uint64_t first = s.v[0] ^ s.v[1] ^ s.v[2] ^ s.v[3];
    s.v[1] ^= 0xdd;
    s.rounds(D);
    const std::uint64_t second = s.v[0] ^ s.v[1] ^ s.v[2] ^ s.v[3];
    return {first, second};
  }

 private:
  struct State {
    std::uint64_t v[4];

    State(std::uint64_t k0, std::uint64_t k1, bool wide)
        : v{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL} {
      if (wide) v[1] ^= 0xee;
    }

    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    void round() {
      v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
      v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
      v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
      v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
    }

    void rounds(int n) {
      for (int i = 0; i < n; ++i) round();
    }

    void compress(std::uint64_t m) {
      v[3] ^= m;
      rounds(C);
      v[0] ^= m;
    }

    // Message words are little-endian; the last word carries the length in its top byte.
    void absorb(std::string_view data) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data());
      const std::size_t n = data.size();
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
        compress(m);
      }
      std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
      for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
      compress(last);
    }
  };
};

using SipHash13 = SipHash<1, 3>;
using SipHash24 = SipHash<2, 4>;

}  // namespace kalo::shell
