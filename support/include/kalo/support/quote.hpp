// Quoted form of a text for console lines: between double quotes, with
// backslash escapes for quotes, backslashes, control characters and bytes
// that are not valid UTF-8 (\xNN).
#pragma once

#include <string>
#include <string_view>

namespace kalo {

std::string quoted(std::string_view text);

// Outside text shown on the console as the lines it holds: without quotes,
// every control character escaped as quoted() escapes it except the line
// feed, the tab and a carriage return right before a line feed, so the text
// can neither move the cursor nor send the terminal a command. Bytes that
// are not valid UTF-8 show as \xNN; everything else is left as it is.
std::string with_controls_escaped(std::string_view text);

}  // namespace kalo
