// Domains to ASCII: UTS #46 ToASCII with the URL Standard's options
// (non-transitional; CheckBidi and CheckJoiners on; CheckHyphens, STD3 rules and
// DNS lengths off).
//
// A label of ASCII only, with no "xn--", maps to its lower case. Every other
// label goes to libidn2 on its own, which maps it (TR46, non-transitional),
// normalizes it, checks bidi and joiners and gives its A-label. libidn2 always
// applies IDNA2008's hyphen rules and refuses ASCII other than letters, digits
// and hyphens in a non-ASCII label; such labels are worked around (see
// label_to_ascii, with Punycode here). What libidn2 cannot be told stays
// refused: code points that IDNA2008 disallows but UTS #46 allows (symbols,
// emoji) and labels over 63 bytes.
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "url_parts.hpp"

namespace kalo::url::detail {
namespace {

// ---- Punycode (RFC 3492) ----------------------------------------------------

constexpr std::uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700, INITIAL_BIAS = 72, INITIAL_N = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / DAMP : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((BASE - TMIN) * TMAX) / 2) {
    delta /= BASE - TMIN;
    k += BASE;
  }
  return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  const auto delimiter = input.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t j = 0; j < delimiter; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
      out += static_cast<unsigned char>(input[j]);
    }
    in = delimiter + 1;
  }
  std::uint64_t n = INITIAL_N, i = 0;
  std::uint32_t bias = INITIAL_BIAS;
  while (in < input.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = BASE;; k += BASE) {
      if (in >= input.size()) return std::nullopt;
      const char c = static_cast<char>(ascii_lower(static_cast<unsigned char>(input[in++])));
      std::uint32_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0' + 26);
      } else {
        return std::nullopt;
      }
      i += digit * w;
      if (i > 0x7FFFFFFF) return std::nullopt;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      w *= BASE - t;
      if (w > 0x7FFFFFFF) return std::nullopt;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), points, old_i == 0);
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::string punycode_encode(std::u32string_view input) {
  std::string out;
  for (const char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = INITIAL_N, bias = INITIAL_BIAS;
  std::uint64_t delta = 0;
  while (handled < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (const char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += static_cast<std::uint64_t>(m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = BASE;; k += BASE) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += digit_char(static_cast<std::uint32_t>(t + (q - t) % (BASE - t)));
        q = (q - t) / (BASE - t);
      }
      out += digit_char(static_cast<std::uint32_t>(q));
      bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// ---- labels -------------------------------------------------------------------

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// UTS #46 full stops: the ones that map to "." split labels too.
bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

int libidn2_to_ascii(const std::string& label, std::string& ascii) {
  char* mapped = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &mapped, IDN2_NONTRANSITIONAL);
  if (rc == IDN2_OK) {
    ascii.clear();
    for (const char* m = mapped; *m != '\0'; ++m) ascii += static_cast<char>(ascii_lower(static_cast<unsigned char>(*m)));
  }
  if (mapped != nullptr) idn2_free(mapped);
  return rc;
}

bool is_hyphen_rule(int rc) { return rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN; }

bool is_ldh(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-'; }

// Stands in for ASCII other than letters, digits and hyphens while libidn2 reads a
// label: a letter that IDNA2008 allows, that nothing maps to and that composes
// with nothing (U+0138 LATIN SMALL LETTER KRA).
constexpr char32_t STAND_IN = 0x138;

// The label's A-label (or its mapped ASCII form), by libidn2. Two things that
// IDNA2008 refuses and the Standard's options allow are worked around: hyphens
// anywhere, and ASCII other than letters, digits and hyphens. Such a label is
// read again with a stand-in for that ASCII and one to three letters in front
// and one behind, so that libidn2 checks everything else; the result is decoded,
// the letters taken off, the ASCII put back and the label encoded again.
std::optional<std::string> label_to_ascii(std::u32string_view label) {
  std::string ascii;
  const int first = libidn2_to_ascii(to_utf8(label), ascii);
  if (first == IDN2_OK) return ascii;
  std::u32string substituted;
  std::u32string taken;
  for (const char32_t c : label) {
    if (c == STAND_IN) return std::nullopt;
    if (c < 0x80 && !is_ldh(c)) {
      substituted += STAND_IN;
      taken += c;
    } else {
      substituted += c;
    }
  }
  // libidn2 refuses such ASCII when it checks the A-label that it made.
  const bool ascii_rule = (first == IDN2_DISALLOWED || first == IDN2_ALABEL_ROUNDTRIP_FAILED) && !taken.empty();
  if (!is_hyphen_rule(first) && !ascii_rule) return std::nullopt;
  for (std::size_t k = 1; k <= 3; ++k) {
    const int rc = libidn2_to_ascii(std::string(k, 'a') + to_utf8(substituted) + "a", ascii);
    if (is_hyphen_rule(rc)) continue;
    if (rc != IDN2_OK) return std::nullopt;
    std::u32string mapped;
    if (ascii.starts_with("xn--")) {
      auto decoded = punycode_decode(std::string_view(ascii).substr(4));
      if (!decoded) return std::nullopt;
      mapped = std::move(*decoded);
    } else {
      for (const char c : ascii) mapped += static_cast<unsigned char>(c);
    }
    // The letters must come back as they went in (a leading combining mark
    // would have joined the first).
    if (mapped.size() < k + 1 || mapped.substr(0, k) != std::u32string(k, 'a') || mapped.back() != 'a') {
      return std::nullopt;
    }
    std::u32string inner = mapped.substr(k, mapped.size() - k - 1);
    if (inner.empty()) return std::nullopt;
    std::size_t next = 0;
    for (char32_t& c : inner) {
      if (c != STAND_IN) continue;
      if (next == taken.size()) return std::nullopt;
      c = taken[next++];
    }
    if (next != taken.size()) return std::nullopt;
    // ... nor may the label itself start with one.
    std::string probe;
    if (libidn2_to_ascii(to_utf8(std::u32string_view(inner).substr(0, 1)) + "b", probe) == IDN2_LEADING_COMBINING) {
      return std::nullopt;
    }
    if (std::all_of(inner.begin(), inner.end(), [](char32_t c) { return c < 0x80; })) return to_utf8(inner);
    return "xn--" + punycode_encode(inner);
  }
  return std::nullopt;
}

// An A-label stands when libidn2 takes it, or when its U-label gives it back.
std::optional<std::string> ace_label_to_ascii(std::u32string_view label) {
  std::string lower;
  for (const char32_t c : label) lower += static_cast<char>(ascii_lower(c));
  std::string ascii;
  if (libidn2_to_ascii(lower, ascii) == IDN2_OK) return ascii;
  auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded) return std::nullopt;
  auto again = label_to_ascii(*decoded);
  if (again != lower) return std::nullopt;
  return again;
}

}  // namespace

Result<std::u32string> domain_to_ascii(std::u32string_view domain) {
  std::u32string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && !is_label_separator(domain[i])) continue;
    const std::u32string_view label = domain.substr(start, i - start);
    const bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii && !starts_with_ace_prefix(label)) {
      for (const char32_t c : label) out += ascii_lower(c);
    } else {
      // ASCII maps to itself (or its lower case): a forbidden one would stay.
      if (std::any_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80 && is_forbidden_domain(c); })) {
        return fail("forbidden code point in host");
      }
      auto converted = ascii ? ace_label_to_ascii(label) : label_to_ascii(label);
      // A label that maps to one with "xn--" must be a valid A-label too.
      if (converted && !ascii && converted->starts_with("xn--")) {
        const std::u32string mapped(converted->begin(), converted->end());
        if (ace_label_to_ascii(mapped) != converted) converted.reset();
      }
      if (!converted) return fail("invalid domain name");
      for (const char c : *converted) out += static_cast<unsigned char>(c);
    }
    if (i < domain.size()) out += '.';
    start = i + 1;
  }
  if (out.empty()) return fail("empty host");
  return out;
}

}  // namespace kalo::url::detail
