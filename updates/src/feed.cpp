/*
 * Reads and writes the release feed: a JSON object with an application id and a list of releases,
 * each with a semantic version, a plain archive file name, a size of zero or more and a lowercase
 * SHA-256 digest. parse_feed refuses the whole feed at its first bad release and names that
 * release's zero-based index in the error. write_feed writes the same four fields back under the
 * same keys. newest_release picks the highest version that parses, and url_beside joins an
 * archive's name onto a base URL.
 */
#include "kalo/updates/feed.hpp"

#include <algorithm>

#include "kalo/support/json.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {

namespace {

// Exactly 64 characters of lowercase hex: an uppercase digest is refused, not folded to lowercase.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<ReleaseRecord> parse_release(const json::Value& value, std::size_t index) {
  const std::string where = "release " + std::to_string(index) + ": ";
  if (!value.is_object()) return fail("The feed is malformed: " + where + "not an object");
  ReleaseRecord r;
  const json::Value* version = value.find("version");
  const json::Value* file = value.find("file");
  const json::Value* size = value.find("size");
  const json::Value* sha = value.find("sha256");
  if (!version || !version->is_string() || !shell::SemanticVersion::parse(*version->as_string()))
    return fail("The feed is malformed: " + where + "no semantic version");
  if (!file || !file->is_string() || !is_plain_file_name(*file->as_string()))
    return fail("The feed is malformed: " + where + "the archive is no plain file name");
  // The size may be stored as an unsigned or a signed integer. A signed one counts only when it is
  // held as int64 and is zero or more, so -1 is refused, and so is any value that as_int64
  // converts from another kind of number.
  const auto* unsigned_size = size ? std::get_if<std::uint64_t>(&size->storage()) : nullptr;
  const auto signed_size = size ? size->as_int64() : std::nullopt;
  if (unsigned_size) r.size = *unsigned_size;
  else if (signed_size && *signed_size >= 0 && std::holds_alternative<std::int64_t>(size->storage()))
    r.size = static_cast<std::uint64_t>(*signed_size);
  else return fail("The feed is malformed: " + where + "no size");
  if (!sha || !sha->is_string() || !is_sha256_hex(*sha->as_string()))
    return fail("The feed is malformed: " + where + "no SHA-256");
  r.version = *version->as_string();
  r.file = *file->as_string();
  r.sha256 = *sha->as_string();
  return r;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // A leading dot rules out ".", ".." and hidden names. No slash is allowed, so the name cannot
  // reach out of the folder it is joined to.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

Result<Feed> parse_feed(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("The feed is malformed: " + parsed.error().text());
  const json::Value& root = *parsed;
  const json::Value* app = root.find("app");
  const json::Value* releases = root.find("releases");
  if (!app || !app->is_string()) return fail("The feed is malformed: no application id");
  if (!releases || !releases->is_array()) return fail("The feed is malformed: no list of releases");
  Feed feed{*app->as_string(), {}};
  std::size_t index = 0;
  for (const json::Value& entry : *releases->as_array()) {
    // index++ hands over the old value, so the first entry is reported as "release 0".
    auto release = parse_release(entry, index++);
    if (!release) return fail(release.error());
    feed.releases.push_back(std::move(*release));
  }
  return feed;
}

std::string write_feed(const Feed& feed) {
  json::Array releases;
  for (const ReleaseRecord& r : feed.releases)
    releases.push_back(json::Object{{"version", r.version},
                                    {"file", r.file},
                                    {"size", static_cast<std::uint64_t>(r.size)},
                                    {"sha256", r.sha256}});
  return json::write(json::Object{{"app", feed.app}, {"releases", std::move(releases)}});
}

// Returns null for a feed with no release whose version parses. The pointer points into
// feed.releases and is only good while that vector is unchanged.
const ReleaseRecord* newest_release(const Feed& feed) {
  const ReleaseRecord* best = nullptr;
  shell::SemanticVersion best_version;
  for (const ReleaseRecord& r : feed.releases) {
    auto v = shell::SemanticVersion::parse(r.version);
    if (!v) continue;
    // Only a strictly greater version replaces best, so among equal versions the first one listed
    // wins.
    if (!best || compare_versions(*v, best_version) > 0) {
      best = &r;
      best_version = *v;
    }
  }
  return best;
}

std::string url_beside(std::string_view base_url, std::string_view file) {
  std::string url(base_url);
  if (url.empty() || url.back() != '/') url += '/';
  url += file;
  return url;
}

}  // namespace kalo::updates
