// The two file routes: GET "/" and GET "/*file".
#pragma once

#include <span>
#include <string_view>

#include "assets.hpp"

namespace kalo::updater::server {

inline constexpr std::string_view INDEX_DOCUMENT = "index.html";
inline constexpr std::string_view NOT_FOUND_TEXT = "404 Not Found";
inline constexpr std::string_view NOT_FOUND_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view FALLBACK_MIME_TYPE = "application/octet-stream";

// A complete answer whose body lies in the program's own memory image.
struct FileAnswer {
  unsigned status;
  std::string_view content_type;
  std::span<const unsigned char> body;
};

// The MIME type for the extension of the path's last segment (letter case
// ignored), application/octet-stream when it has none or it is unknown.
std::string_view mime_type_for(std::string_view path);

FileAnswer static_handler(std::string_view uri);
FileAnswer index_handler();

// The same over a given table, so tests can use a small fixture.
FileAnswer static_handler(std::string_view uri, std::span<const AssetEntry> table);
FileAnswer index_handler(std::span<const AssetEntry> table);

}  // namespace kalo::updater::server
