// Code points out of UTF-8, and the Standard's percent-encode sets.
#include <string>

#include "kalo/support/utf8.hpp"
#include "url_parts.hpp"

namespace kalo::url::detail {
namespace {

// Any code point below 0x20 or above 0x7E is in every set, so DEL and all non-ASCII code points
// are always encoded. Printable ASCII is encoded only when the chosen set lists it. The return
// after the switch covers an enum value that no case names.
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, in every set
  // Here c lies in 0x20 to 0x7E, so the cast to char keeps its value.
  const auto among = [c](std::string_view list) { return list.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return among(" \"<>`");
    case EncodeSet::query:
      return among(" \"#<>");
    case EncodeSet::special_query:
      return among(" \"#<>'");
    case EncodeSet::path:
      return among(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return among(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}


}  // namespace

std::u32string decode_utf8(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // utf8_lossy has already replaced each ill-formed sequence, so the lead byte alone gives the
    // length and the continuation bytes are present. For example, "é" is C3 A9: length 2, c starts
    // as 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  // Each UTF-8 byte becomes "%" plus two uppercase hex digits, so U+00E9 gives "%C3%A9".
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
}

}  // namespace kalo::url::detail
