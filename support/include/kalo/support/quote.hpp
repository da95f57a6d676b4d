// Quoted form of a text for console lines: between double quotes, with
// backslash escapes for quotes, backslashes, control characters and bytes
// that are not valid UTF-8 (\xNN).
#pragma once

#include <string>
#include <string_view>

namespace kalo {

std::string quoted(std::string_view text);

}  // namespace kalo
