#include "kalo/support/quote.hpp"

#include "kalo/support/utf8.hpp"

#include <cstdint>

namespace kalo {
namespace {

// Writes the byte as two lowercase hex digits, so 0xFF gives \xff.
void append_byte_escape(std::string& out, std::uint8_t value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(hex[value >> 4]);
  out.push_back(hex[value & 0xF]);
}

// As quoted() shows text, or with_controls_escaped() when lines stay lines.
std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size() + 2);
  if (quote) out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      // Only a CR followed by LF is kept, so a lone CR still shows as \r.
      const bool kept = !quote && (b == '"' || b == '\\' || b == '\n' || b == '\t' ||
                                   (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n'));
      if (kept) {
        out.push_back(static_cast<char>(b));
        ++i;
        continue;
      }
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\u{";
            out.push_back("0123456789abcdef"[b >> 4]);
            out.push_back("0123456789abcdef"[b & 0xF]);
            out.push_back('}');
          } else out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      append_byte_escape(out, b);
      ++i;
    } else if (b == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F are control characters too; some terminals act on them.
      const auto low = static_cast<std::uint8_t>(text[i + 1]);
      out += "\\u{";
      out.push_back("0123456789abcdef"[(low >> 4) & 0xF]);
      out.push_back("0123456789abcdef"[low & 0xF]);
      out.push_back('}');
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  if (quote) out.push_back('"');
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return escaped(text, true); }

std::string with_controls_escaped(std::string_view text) { return escaped(text, false); }

}  // namespace kalo
