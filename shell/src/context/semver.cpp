/*
 * Parses and prints semantic versions of the form major.minor.patch, with optional pre-release and
 * build-metadata identifier lists. Parsing peels off the build part at the first `+`, then the
 * pre-release at the first `-`, and then reads three numbers. Numbers and numeric pre-release
 * identifiers reject leading zeros. to_string rebuilds the text from the parsed fields.
 */
#include "kalo/shell/semver.hpp"

#include <charconv>

namespace kalo::shell {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// `0` is accepted but `01` is not. A value above the 64-bit range fails in from_chars.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view text) {
  if (!all_digits(part)) return fail("invalid version \"" + std::string(text) + "\": expected a number");
  if (part.size() > 1 && part.front() == '0')
    return fail("invalid version \"" + std::string(text) + "\": number with a leading zero");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size())
    return fail("invalid version \"" + std::string(text) + "\": number out of range");
  return value;
}

// `numeric_rule` turns on the leading-zero check for all-digit identifiers. Pre-release passes
// true and build metadata passes false, so a build identifier like `007` is kept.
Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool numeric_rule, std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id = part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
    // This catches `a..b`, a leading or a trailing dot.
    if (id.empty()) return fail("invalid version \"" + std::string(text) + "\": empty identifier");
    for (char c : id)
      if (!is_identifier_char(c))
        return fail("invalid version \"" + std::string(text) + "\": unexpected character in identifier");
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0')
      return fail("invalid version \"" + std::string(text) + "\": numeric identifier with a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  std::string_view pre;
  // The split at `+` comes first, so a `-` inside build metadata stays in the build part. For
  // example, `1.2.3-rc-1+b-5` gives build `b-5`, then pre-release `rc-1`, then core `1.2.3`.
  if (const auto plus = rest.find('+'); plus != rest.npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return fail("invalid version \"" + std::string(text) + "\": empty build metadata");
  }
  if (const auto dash = rest.find('-'); dash != rest.npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return fail("invalid version \"" + std::string(text) + "\": empty pre-release");
  }
  std::uint64_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == rest.npos))
      return fail("invalid version \"" + std::string(text) + "\": expected major.minor.patch");
    auto number = parse_number(rest.substr(0, dot), text);
    if (!number) return Failure{std::move(number).error()};
    numbers[i] = *number;
    // After the third number, `rest` becomes empty.
    rest = dot == rest.npos ? std::string_view{} : rest.substr(dot + 1);
  }
  SemanticVersion v;
  v.major = numbers[0];
  v.minor = numbers[1];
  v.patch = numbers[2];
  if (!pre.empty()) {
    auto ids = parse_identifiers(pre, true, text);
    if (!ids) return Failure{std::move(ids).error()};
    v.pre_release = std::move(*ids);
  }
  if (!build.empty()) {
    auto ids = parse_identifiers(build, false, text);
    if (!ids) return Failure{std::move(ids).error()};
    v.build_metadata = std::move(*ids);
  }
  return v;
}

// Identifiers are rejoined with dots after their lead sign. Empty lists add nothing, so a parsed
// string prints back in the same form.
std::string SemanticVersion::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto join = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', pre_release);
  join('+', build_metadata);
  return out;
}

}  // namespace kalo::shell
