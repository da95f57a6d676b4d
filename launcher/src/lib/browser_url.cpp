#include "browser_url.hpp"

#include <boost/url/parse.hpp>
#include <cctype>

#include "kalo/support/json.hpp"

namespace kalo::launcher {

namespace {

constexpr std::string_view SPECIAL_SCHEMES[] = {"http", "https", "ws", "wss", "ftp", "file"};

bool is_special_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto special : SPECIAL_SCHEMES) {
    if (scheme == special) return true;
  }
  return false;
}

bool percent_escape_at(std::string_view url, std::size_t at) {
  return at + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[at + 1])) &&
         std::isxdigit(static_cast<unsigned char>(url[at + 2]));
}

std::string_view trimmed(std::string_view url) {
  const auto is_c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && is_c0_or_blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_c0_or_blank(url.back())) url.remove_suffix(1);
  return url;
}

// Browsers read addresses by the WHATWG rules, which accept more than RFC 3986:
// blanks and controls around the text, tabs and line breaks anywhere (dropped),
// a backslash as a slash before the query in web schemes, and characters that
// they percent-encode. For the check only, the text is brought into RFC 3986
// form the same way, so that only what a browser would refuse fails.
std::string as_rfc3986(std::string_view url) {
  const bool special = is_special_scheme(url);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  bool in_fragment = false;
  bool in_query = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?') in_query = true;
    if (c == '\\' && special && !in_query && !in_fragment) {
      out += '/';
      continue;
    }
    const bool fragment_mark = c == '#' && !in_fragment;
    if (fragment_mark) in_fragment = in_query = true;
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos ||
        (c == '#' && !fragment_mark) || (c == '%' && !percent_escape_at(url, i))) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> parse_absolute_url(std::string_view url) {
  const std::string_view address = trimmed(url);
  const std::string prepared = as_rfc3986(address);
  // A fragment is allowed: pages address their views with one.
  if (auto parsed = boost::urls::parse_uri(prepared); !parsed) return fail(parsed.error().message());
  // The web view applies the browser's rules to the text itself, as it does
  // when a page assigns the same text to its location.
  return std::string(address);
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
