// The address of window `browser`: checked as an absolute URL before the window
// is made, and handed to an existing window's page as a script.
#pragma once

#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::launcher {

// The serialization of the address when it is an absolute URL by the WHATWG
// URL Standard, as a browser reads it; otherwise the URL parser's error text.
Result<std::string> parse_absolute_url(std::string_view url);

// `window.location.href = "<url>";` with the URL as an escaped script string,
// so the page goes to exactly that text.
std::string navigation_script(std::string_view url);

}  // namespace kalo::launcher
