// Pieces of the URL parser shared between its files: code points, the
// percent-encode sets and the host parser.
#pragma once

#include <string>
#include <string_view>

#include "kalo/support/hex.hpp"
#include "kalo/support/result.hpp"
#include "kalo/support/utf8.hpp"

namespace kalo::url::detail {

inline constexpr char32_t END_OF_INPUT = 0xFFFFFFFF;

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The text's code points; ill-formed UTF-8 becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
using kalo::append_utf8;
// c as UTF-8, each byte percent-encoded when c is in the set.
void append_encoded(std::string& out, char32_t c, EncodeSet set);
using kalo::percent_decode;

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Code points that no host, or no domain, may hold.
bool is_forbidden_host(char32_t c);
bool is_forbidden_domain(char32_t c);

// UTS #46 ToASCII with the URL Standard's options; the result may still hold
// code points that a host must not.
Result<std::u32string> domain_to_ascii(std::u32string_view domain);

// The host's serialization: a domain, a dotted IPv4 address, "[IPv6]" or, with
// `opaque` (hosts of non-special schemes), the percent-encoded text.
Result<std::string> parse_host(std::u32string_view input, bool opaque);

}  // namespace kalo::url::detail
