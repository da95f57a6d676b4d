// Absolute URLs read as browsers read them (the WHATWG URL Standard's basic
// parser with no base URL), and their serialization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::url {

// The error for a text that starts with no scheme ("example", "/path"): such a
// text is relative, and there is no base to resolve it against.
inline constexpr std::string_view NO_SCHEME_ERROR = "relative URL without a base";

struct Url {
  std::string href;                   // the serialization
  std::string scheme;                 // lower case, without the colon
  std::optional<std::string> host;    // serialized (domain, IPv4, [IPv6] or opaque); none for "mailto:x"
  std::optional<std::uint16_t> port;  // none for the scheme's default port
};

// `input` as UTF-8 (ill-formed bytes are read as U+FFFD). Fails with a short
// lower-case reason ("invalid port number", NO_SCHEME_ERROR, ...).
Result<Url> parse(std::string_view input);

// http, https, ws, wss, ftp and file: the schemes with the Standard's own rules.
bool is_special_scheme(std::string_view scheme);

}  // namespace kalo::url
