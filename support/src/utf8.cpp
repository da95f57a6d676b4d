/*
 * Checks, repairs and writes UTF-8. utf8_sequence_length judges one sequence at an offset, and
 * is_valid_utf8 walks a string with it. utf8_lossy copies well-formed sequences and puts one
 * U+FFFD in place of each ill-formed run it stops on. append_utf8 encodes one code point by range.
 */
#include "kalo/support/utf8.hpp"

#include <cstdint>

namespace kalo {

// The function returns 0 for an ill-formed sequence, and at must be below text.size(). An overlong
// form such as E0 80 80 decodes to 0, below 0x800, so it is rejected.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t smallest = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; smallest = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; smallest = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; smallest = 0x10000; }
  else return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(at + k);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // This rejects overlong forms, values above U+10FFFF (F4 90 onward) and the surrogates D800 to
  // DFFF.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    // Bytes the lead allows next: the second byte's range is narrower for
    // leads whose shortest forms would be overlong, surrogates or too large.
    std::size_t length = 0;
    // low and high bound only the second byte. E0 demands A0 or above, so E0 80 80 fails already
    // at its second byte.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;
    // good counts the lead plus the accepted continuation bytes. On a bad byte or the end of text,
    // the bytes before it become one U+FFFD and the bad byte is read again as a lead. For example,
    // E2 82 41 gives U+FFFD then "A".
    for (; good < length && i + good < text.size(); ++good) {
      const std::uint8_t next = byte(i + good);
      if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
    }
    if (good == length) out.append(text.substr(i, length));
    else out += kReplacement;
    i += good;
  }
  return out;
}

// Example: U+20AC is below 0x10000, so it gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kalo
