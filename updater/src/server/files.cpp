/*
 * Answers the file routes from an asset table: static_handler drops query, fragment and leading
 * slashes, looks the path up with find_asset, and serves index.html for any unknown path, 404 only
 * when the table lacks index.html too. mime_type_for picks the Content-Type by binary search over
 * a sorted extension table. The overloads without a table use generated_assets().
 */
#include "files.hpp"

#include <algorithm>
#include <string>
#include "kalo/support/ascii.hpp"

namespace kalo::updater::server {

namespace {

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

// Lower-case extensions, sorted for binary search.
constexpr MimeRow MIME_TYPES[] = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

// Fails the build if a row is added out of order, which would break the binary search in
// mime_type_for.
static_assert(std::is_sorted(std::begin(MIME_TYPES), std::end(MIME_TYPES),
                             [](const MimeRow& a, const MimeRow& b) { return a.extension < b.extension; }));

// Views the text's bytes without copying; used for the static NOT_FOUND_TEXT.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Cuts at the first "?" or "#": "/app.js?v=2" becomes "/app.js".
std::string_view uri_path(std::string_view uri) {
  const std::size_t end = uri.find_first_of("?#");
  return end == std::string_view::npos ? uri : uri.substr(0, end);
}

}  // namespace

// Only the last segment's last dot counts: "css/Site.CSS" gives "css" and text/css; "a.tar.gz"
// gives "gz", unknown, so the fallback; a trailing dot gives an empty extension, which matches no
// row.
std::string_view mime_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return FALLBACK_MIME_TYPE;
  const std::string extension = kalo::ascii_lowercase(segment.substr(dot + 1));
  const auto* row = std::lower_bound(std::begin(MIME_TYPES), std::end(MIME_TYPES), extension,
                                     [](const MimeRow& r, const std::string& e) { return r.extension < e; });
  if (row == std::end(MIME_TYPES) || row->extension != extension) return FALLBACK_MIME_TYPE;
  return row->type;
}

std::optional<AssetFile> find_asset(std::span<const AssetEntry> table, std::string_view path) {
  // A copy, because backslashes are rewritten in it: "css\\site.css" looks up "css/site.css".
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  // string_view comparison is char_traits<char>::compare, which compares
  // bytes as unsigned values; a common prefix puts the shorter text first.
  const auto* row = std::lower_bound(table.data(), table.data() + table.size(), key,
                                     [](const AssetEntry& e, const std::string& k) { return e.path < std::string_view(k); });
  // lower_bound gives the first row not less than the key, so equality must still be checked.
  if (row == table.data() + table.size() || row->path != key) return std::nullopt;
  return AssetFile{row->data, row->sha256, row->last_modified, row->created};
}

FileAnswer static_handler(std::string_view uri, std::span<const AssetEntry> table) {
  std::string_view path = uri_path(uri);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = INDEX_DOCUMENT;
  if (auto file = find_asset(table, path)) return {200, mime_type_for(path), file->data};
  // Any unmatched path is answered with index.html and status 200.
  if (auto index = find_asset(table, INDEX_DOCUMENT)) return {200, mime_type_for(INDEX_DOCUMENT), index->data};
  return {404, NOT_FOUND_CONTENT_TYPE, bytes_of(NOT_FOUND_TEXT)};
}

FileAnswer static_handler(std::string_view uri) { return static_handler(uri, generated_assets()); }

// Goes through static_handler, so "/" and "/index.html" give the same answer.
FileAnswer index_handler(std::span<const AssetEntry> table) { return static_handler("/index.html", table); }

FileAnswer index_handler() { return index_handler(generated_assets()); }

}  // namespace kalo::updater::server
