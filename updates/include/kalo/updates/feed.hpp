// The update feed: one JSON document naming the application and its releases,
// published beside a detached Ed25519 signature over the document's exact bytes.
//
//   feed.json      {"app":"<id>","releases":[{"version":"0.2.0","file":"<id>-0.2.0.tar.gz",
//                   "size":123,"sha256":"<64 hex>"}]}
//   feed.json.sig  base64 of the signature
//   <file>         each release archive, beside the feed
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/shell/semver.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updates {

inline constexpr std::string_view kFeedFileName = "feed.json";
inline constexpr std::string_view kSignatureFileName = "feed.json.sig";

struct ReleaseRecord {
  std::string version;  // as the feed writes it
  std::string file;     // a plain file name beside the feed
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Feed {
  std::string app;
  std::vector<ReleaseRecord> releases;
};

// A plain file name: letters, digits, ".", "_", "+", "-", not starting with ".".
bool is_plain_file_name(std::string_view name);

// Strict: every release needs a SemVer version, a plain file name, a size and a
// 64-digit lower-case hex SHA-256; anything else rejects the whole feed.
Result<Feed> parse_feed(std::string_view text);
std::string write_feed(const Feed& feed);

// The release with the highest version.
const ReleaseRecord* newest_release(const Feed& feed);

// base_url joined with a file name by exactly one "/".
std::string url_beside(std::string_view base_url, std::string_view file);

}  // namespace kalo::updates
