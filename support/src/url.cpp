// The basic URL parser's state machine for an input with no base URL, and the
// serializer. Hosts and percent-encoding are in url_host.cpp and url_encoding.cpp.
#include "kalo/support/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "url_parts.hpp"

namespace kalo::url {
namespace {

using namespace detail;

// run() starts in scheme_start and each case picks the next state, so the input is read once from
// left to right with occasional single steps back.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// An absent host means no authority at all, while an empty string is the empty host a file URL
// gets. opaque picks opaque_path over the segment list. query and fragment are optional so that a
// bare "?" or "#" still serializes.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Two code points: an ASCII letter, then ":" or (not normalized) "|".
bool is_drive_letter(std::u32string_view text, bool normalized) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || (!normalized && text[1] == '|'));
}

// Same test on a finished path segment rather than the code-point buffer.
bool is_drive_letter(std::string_view text, bool normalized) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
         (text[1] == ':' || (!normalized && text[1] == '|'));
}

// lower must already be lowercase; only text is folded, so "%2E" matches "%2e".
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i]))) != lower[i]) return false;
  }
  return true;
}

// %2e is a percent-encoded dot in any case, so "%2E" counts as "." here and "%2e%2E" as ".."
// below.
bool is_single_dot(std::string_view segment) { return segment == "." || equals_lower(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
         equals_lower(segment, "%2e%2e");
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go anywhere.
std::u32string prepared_input(std::string_view text) {
  std::u32string input = decode_utf8(text);
  std::size_t begin = 0, end = input.size();
  while (begin < end && input[begin] <= 0x20) ++begin;
  while (end > begin && input[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

// Userinfo, and its "@", is written only when a username or password is set.
std::string serialize(const Record& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque) {
    out += url.opaque_path;
  } else {
    // "/." keeps a path that starts with "//" from reading as a host.
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    // Each segment gets a leading slash, so path {"a", ""} becomes "/a/" and an empty path writes
    // nothing.
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// buffer collects the text of the part being read and is cleared whenever that part is stored;
// special is set once the colon ends the scheme.
Result<Record> run(const std::u32string& input) {
  Record url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  // at() yields END_OF_INPUT for any index past the end, so lookahead near the end stays in range.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : END_OF_INPUT; };
  const auto remaining_starts_with = [&](std::size_t pointer, char32_t c) { return at(pointer + 1) == c; };

  // The pointer runs one past the end, where it reads END_OF_INPUT; a state that
  // steps back at the end reads it again in its next state.
  for (std::size_t pointer = 0;; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::scheme_start:
        // The first character must be a letter, so "1a:b" fails.
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::scheme;
        } else {
          return fail(std::string(NO_SCHEME_ERROR));
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          for (const char32_t b : buffer) url.scheme += static_cast<char>(b);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(pointer, '/')) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            // Anything else, as in "mailto:x", becomes an opaque path with no segments.
            url.opaque = true;
            state = State::opaque_path;
          }
        } else {
          return fail(std::string(NO_SCHEME_ERROR));
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A second "@" puts the earlier one back as "%40", so in "a@b@c" the first "@" ends up
          // inside the credentials and only the last one separates them from host "c".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t b : buffer) {
            // Only the first colon splits username from password; later colons go into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          // Rewinds so the loop's increment lands on the first code point after the last "@". With
          // "u@h/", reading "/" moves the pointer back two, and the next pass reads "h".
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;

      case State::host:
        // A colon inside brackets belongs to an IPv6 literal, so "[::1]:8080" splits only at the
        // colon after "]".
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host = std::move(host.value());
          buffer.clear();
          state = State::port;
        } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // Steps back so path_start sees the delimiter; a non-special scheme may have an empty
          // host, a special one may not.
          --pointer;
          if (special && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return fail(host.error());
          url.host = std::move(host.value());
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += c;
        } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              if (port > 65535) return fail("port number out of range");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          // Any other character, as in "a:8x", fails.
          return fail("invalid port number");
        }
        break;

      case State::file:
        // Every file URL gets at least the empty host, so it serializes with "//".
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        // Backslash ends the host too, since file is special; c is stepped back so the next state
        // reads the delimiter.
        if (c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_drive_letter(buffer, false)) {
            // "file://C:/x" is a path that starts with a drive letter; the buffer
            // becomes the path's first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(host.value());
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;

      case State::path_start:
        // A special URL always gets a path; one leading slash or backslash is consumed here,
        // otherwise c is reread as the first path character.
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != END_OF_INPUT) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == END_OF_INPUT || slash || c == '?' || c == '#') {
          std::string segment;
          for (const char32_t b : buffer) append_utf8(segment, b);  // already encoded
          // ".." drops the last segment and "." adds nothing. When a dot segment ends the path
          // instead of being followed by a slash, an empty segment is added, so "/a/b/.." and
          // "/a/." both give "/a/".
          if (is_double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(segment, false)) segment[1] = ':';
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          // Each code point is encoded as it arrives, so the segment checks above compare encoded
          // text, which is why the dot tests also accept "%2e".
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::path);
          for (const char b : encoded) buffer += static_cast<unsigned char>(b);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != END_OF_INPUT) {
          // Opaque paths are not split into segments and get no dot handling, so "/" and ".." stay
          // as text.
          append_encoded(url.opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == END_OF_INPUT) {
          // The query is held raw until "#" or the end and encoded in one go, with the set chosen
          // by whether the scheme is special.
          for (const char32_t b : buffer) append_encoded(*url.query, b, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::fragment:
        // The fragment runs to the end of the input, so a later "#" is part of it.
        if (c != END_OF_INPUT) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // A state that stepped back at the end left pointer below input.size(), so the loop runs once
    // more and the next state also reads END_OF_INPUT.
    if (c == END_OF_INPUT && pointer >= input.size()) break;
  }
  return url;
}

}  // namespace

// Special schemes get authority slashes and backslash as a separator; all but file also need a
// non-empty host.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The returned Url holds the serialized href plus the scheme, host and port; path, query and
// fragment are kept only inside href.
Result<Url> parse(std::string_view input) {
  auto record = run(prepared_input(input));
  if (!record) return fail(std::move(record).error());
  Url url;
  url.href = serialize(*record);
  url.scheme = record->scheme;
  url.host = record->host;
  url.port = record->port;
  return url;
}

}  // namespace kalo::url
