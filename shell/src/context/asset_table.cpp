/*
 * Serves the program's embedded files, each stored Brotli-compressed under its key and decoded
 * again on every read. A request path becomes a page key, which is tried against a short list of
 * fallbacks. The file that matches gets a content type from its first bytes, or else from its
 * extension. perfect_hash derives three 32-bit words from a key with SipHash-1-3/128, and
 * content_hashes joins the shared script hashes with a page's own.
 */
#include "kalo/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "kalo/shell/siphash.hpp"
#include "kalo/support/hex.hpp"
#include "kalo/support/utf8.hpp"
#include "kalo/support/ascii.hpp"

namespace kalo::shell {
namespace {

// Decoded in pieces of this size; the buffer starts at the stored size and grows.
constexpr std::size_t kDecodePiece = 4096;

// Lets the unique_ptr in decompress free the decoder on every return path.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::string> decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kDecodePiece> piece{};
  // The whole stored value is offered as input on the first pass and is never refilled.
  std::size_t available_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  while (true) {
    std::size_t available_out = piece.size();
    std::uint8_t* next_out = piece.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // What this pass wrote into the piece is kept before the result is checked, so the output of
    // the final, successful pass is not lost.
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored value is not one stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ended early
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// A text shorter than the magic yields a shorter prefix, which never compares equal, so short
// inputs fail without reading past their end.
bool starts_with_bytes(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

using namespace std::string_view_literals;

// Only signatures that no text format can start with; text types come from the extension.
std::optional<std::string_view> sniff(std::string_view b) {
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  // The size check comes first because substr at offset 8 throws std::out_of_range on a text
  // shorter than 8 bytes.
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
  // The literal is split so the hex escape ends after its two digits; written together, the hex
  // letter that follows would be read into the escape.
  if (starts_with_bytes(b, "\x00" "asm"sv)) return "application/wasm";
  if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
  return std::nullopt;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Scanned front to back against the lowercased extension; the keys are lowercase, so matching
// ignores case.
constexpr ExtensionType kExtensionTypes[] = {
    {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},          {"svg", "image/svg+xml"},
    {"png", "image/png"},        {"ico", "image/vnd.microsoft.icon"},
    {"json", "application/json"}, {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},         {"otf", "font/otf"},          {"wasm", "application/wasm"},
    {"txt", "text/plain"},       {"xml", "application/xml"},   {"pdf", "application/pdf"},
};

constexpr std::string_view kUnknownType = "application/octet-stream";



}  // namespace

// Splits the 128-bit SipHash-1-3 of the data, keyed with 0 and hash_key, into three words: the
// high and low halves of the first output word, then the low half of the second. The second word's
// high half is dropped.
PerfectHash perfect_hash(std::string_view data, std::uint64_t hash_key) {
  const auto words = SipHash13::hash128(0, hash_key, data);
  return {static_cast<std::uint32_t>(words[0] >> 32), static_cast<std::uint32_t>(words[0]),
          static_cast<std::uint32_t>(words[1])};
}

std::optional<std::string> ShellAssetTable::get(std::string_view key) const {
  const std::string_view* stored = files.find(key);
  if (!stored) return std::nullopt;
  // A missing key and a stored value that does not decode both come back as nullopt.
  return decompress(*stored);
}

std::vector<ContentHash> ShellAssetTable::content_hashes(std::string_view page_key) const {
  std::vector<ContentHash> out(script_hashes.begin(), script_hashes.end());
  if (const auto* own = page_script_hashes.find(page_key)) out.insert(out.end(), own->begin(), own->end());
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> ShellAssetTable::all_files() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(files.entries.size());
  for (const auto& entry : files.entries) out.emplace_back(entry.key, entry.value);
  return out;
}

std::string_view content_type_for(std::string_view path, std::string_view bytes) {
  // A recognised signature wins over the extension, so a PNG named "logo.txt" is served as
  // image/png.
  if (auto sniffed = sniff(bytes)) return *sniffed;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == path.npos ? path : path.substr(slash + 1);
  // Only the part after the last slash is searched, so "/a.b/c" has no extension and "x.tar.gz"
  // gives "gz"; both end as the unknown type.
  const auto dot = name.rfind('.');
  if (dot == name.npos) return kUnknownType;
  const std::string extension = kalo::ascii_lowercase(name.substr(dot + 1));
  for (const auto& row : kExtensionTypes)
    if (row.extension == extension) return row.type;
  return kUnknownType;
}

std::string page_key_for(std::string_view request_path) {
  std::string_view path = request_path;
  // Only one trailing slash is dropped: "/docs/" becomes "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = kalo::utf8_lossy(percent_decode(path));
  // Example: "/" is empty after both trims, becomes "index.html", and ends as "/index.html".
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  if (decoded.front() != '/') decoded.insert(0, 1, '/');
  return decoded;
}

std::optional<PageResponse> serve_page_request(const ShellAssetTable& table, std::string_view request_path) {
  const std::string key = page_key_for(request_path);
  // The candidates are tried in order, and the last makes any path without its own file fall back
  // to the index page. For example, "/docs" tries "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html".
  const std::string tries[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : tries) {
    if (auto body = table.get(candidate)) {
      const std::string_view type = content_type_for(candidate, *body);
      return PageResponse{candidate, std::move(*body), type};
    }
  }
  return std::nullopt;
}

}  // namespace kalo::shell
