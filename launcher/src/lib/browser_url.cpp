#include "browser_url.hpp"

#include "kalo/support/json.hpp"
#include "kalo/support/url.hpp"

namespace kalo::launcher {

Result<std::string> parse_absolute_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return fail(std::move(parsed).error());
  return std::move(parsed->href);
}

std::string navigation_script(std::string_view url) {
  // A JSON string is a script string literal; the two line separators are
  // written as escapes too, for engines older than the JSON superset.
  std::string literal = json::quote(url);
  std::string escaped;
  escaped.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0 || literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      escaped += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      escaped += literal[i];
    }
  }
  return "window.location.href = " + escaped + ";";
}

}  // namespace kalo::launcher
