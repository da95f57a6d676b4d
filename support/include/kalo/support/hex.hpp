// Hexadecimal digits and the "%XY" escapes built from them.
#pragma once

#include <string>
#include <string_view>

namespace kalo {

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// text with every "%XY" of two hexadecimal digits replaced by its byte; a "%"
// without two digits after it stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kalo
