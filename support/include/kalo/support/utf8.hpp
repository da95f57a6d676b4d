// UTF-8 checks shared by everything that shows outside bytes as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalo {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when
// the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Whether text is well-formed UTF-8 from start to end.
bool is_valid_utf8(std::string_view text);

// text with every maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// Appends code point c (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace kalo
