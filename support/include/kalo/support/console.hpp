// The programs' own console lines: plain text, one line feed each, no level or
// time stamp. A line is written in one piece so lines of concurrent tasks never
// interleave.
#pragma once

#include <string_view>

namespace kalo {

void console_line(std::string_view text);        // standard output
void console_error_line(std::string_view text);  // standard error

}  // namespace kalo
