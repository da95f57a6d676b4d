// Host parsing: IPv6 and IPv4 addresses, domains (to ASCII in url_idna.cpp)
// and opaque hosts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "url_parts.hpp"

namespace kalo::url::detail {
namespace {

using namespace std::literals;

constexpr std::u32string_view FORBIDDEN_HOST = U"\0\t\n\r #/:<>?@[\\]^|"sv;  // sized: it starts with NUL


// ---- IPv6 -----------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Pieces are filled from the front. compress records the piece index where "::" stood, and the
// pieces read after it are moved to the end once the input is used up.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : END_OF_INPUT; };
  // A leading colon is accepted only as "::". It takes up piece 0, so compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != END_OF_INPUT) {
    if (piece == 8) return std::nullopt;
    // The colon that ends a piece is consumed below, so a colon seen here is the second half of
    // "::". A second "::" fails.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth digit is neither ':' nor the end, so it fails
    // below.
    while (length < 4 && is_ascii_hex(at(p))) {
      const char32_t c = ascii_lower(at(p));
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++p;
      ++length;
    }
    // This is an embedded dotted IPv4 tail. The digits just read as hex are read again as decimal,
    // and the tail needs two free pieces, so it fails past piece 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != END_OF_INPUT) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // a leading zero
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single colon must be followed by another piece, so "1:" fails.
    if (at(p) == ':') {
      ++p;
      if (at(p) == END_OF_INPUT) return std::nullopt;
    } else if (at(p) != END_OF_INPUT) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Example: "::1" leaves piece 2 and compress 1. With swaps 1, address[7] swaps with address[1],
  // giving 0:0:0:0:0:0:0:1.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // best starts at 1, so only runs of two or more zero pieces qualify. The strict comparison keeps
  // the first of equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // At the run, "::" is written at index 0 and ":" elsewhere, since the previous piece already
    // added a colon. ignore_zero then skips the rest of the run, so 1:0:0:0:0:0:0:0 becomes
    // "[1::]".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // The piece is written as lowercase hex without leading zeros. The empty() test makes a zero
    // piece "0".
    for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), hex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 -----------------------------------------------------------------

constexpr std::uint64_t TOO_LARGE = std::uint64_t{1} << 40;

// A decimal, octal ("0" prefix) or hex ("0x") number; values past 2^40 are kept
// at 2^40, which is out of range everywhere.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  // "0x" alone leaves empty digits and yields 0. "08" is read as octal and fails on the 8.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char32_t c : input) {
    unsigned digit = 0;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_ascii_hex(c)) {
      digit = ascii_lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // The clamp keeps the value from overflowing on long digit strings. 2^40 is above every limit
    // parse_ipv4 uses, whose largest is 2^32.
    if (value > TOO_LARGE) value = TOO_LARGE;
  }
  return value;
}

// The result always holds at least one part: "a." gives "a" and "".
std::vector<std::u32string_view> split_dots(std::u32string_view text) {
  std::vector<std::u32string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::u32string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One trailing empty label is dropped, so "1.2.3.4." is judged by "4". A last label of plain
// digits counts even when too large to parse. Otherwise the label must parse as a number, for
// example "0x1f".
bool ends_in_number(std::u32string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::u32string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of(U"0123456789") == std::u32string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::u32string_view input) {
  auto parts = split_dots(input);
  // Only one trailing empty part is removed. In "1.2.3.4.." the empty part that remains fails
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace

bool is_forbidden_host(char32_t c) { return FORBIDDEN_HOST.find(c) != std::u32string_view::npos; }
bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

Result<std::string> parse_host(std::u32string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  // In an opaque host, forbidden code points fail. The others are percent-encoded only when
  // outside printable ASCII.
  if (opaque) {
    std::string out;
    for (const char32_t c : input) {
      if (is_forbidden_host(c)) return fail("forbidden code point in host");
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  // Percent-decoding works on the UTF-8 bytes, so "%C3%A9" becomes é before mapping. Bytes that
  // are not UTF-8 become U+FFFD.
  const std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(ascii.error());
  for (const char32_t c : *ascii) {
    if (is_forbidden_domain(c)) return fail("forbidden code point in host");
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return to_utf8(*ascii);
}

}  // namespace kalo::url::detail
