/*
 * Tests the shell's asset table. TestTable builds perfect-hash tables the way the generator does:
 * brotli-compressed files keyed by path, plus a page table of content hashes. The tests check
 * exact-key lookup and decompression, rejection of damaged streams, and the merging of shared and
 * per-page content hashes. They also cover how serve_page_request maps request paths onto files,
 * with index.html as the fallback, how page_key_for normalises paths, and how content_type_for
 * prefers leading bytes over the extension.
 */
#include "kalo/shell/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kalo/shell/perfect_hash_builder.hpp"

namespace {

using namespace kalo::shell;
using namespace std::string_literals;

std::string compress(const std::string& plain) {
  // The buffer is the encoder's worst-case size, with a little slack, and is cut to the real
  // length afterwards; 9 and 22 are quality and window size.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// These byte strings are fed to content_type_for, which must name them image/png and
// image/vnd.microsoft.icon whatever the file's extension says.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kIcon = "\0\0\1\0\1\0\x10\x10"s;

// A table built the way the generator builds one, over files given in the test.
struct TestTable {
  // Deques, because entries hold string_views into these strings and growing a deque at its end
  // leaves earlier elements where they are.
  std::deque<std::string> keys, stored;
  std::vector<PerfectHashEntry<std::string_view>> entries;
  PerfectHashLayout layout;
  std::vector<ContentHash> shared_hashes = {{ContentHash::Kind::script, "'sha256-shared'"}};
  std::vector<ContentHash> index_hashes = {{ContentHash::Kind::script, "'sha256-inline'"}};
  std::vector<PerfectHashEntry<std::span<const ContentHash>>> page_entries;
  PerfectHashLayout page_layout;
  ShellAssetTable table;

  explicit TestTable(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string_view> views;
    for (const auto& [key, value] : files) {
      keys.push_back(key);
      stored.push_back(value);
      views.push_back(keys.back());
    }
    layout = *build_perfect_hash(views);
    // layout.slots lists, slot by slot, the index of the key placed there, so the entries end up
    // in hash-slot order.
    for (const std::size_t i : layout.slots) entries.push_back({keys[i], stored[i]});
    // The page table holds only /index.html, so every other path gets the shared hashes alone.
    const std::vector<std::string_view> page_keys = {"/index.html"};
    page_layout = *build_perfect_hash(page_keys);
    page_entries.push_back({"/index.html", index_hashes});
    table = {{layout.hash_key, layout.displacements, entries},
             shared_hashes,
             {page_layout.hash_key, page_layout.displacements, page_entries}};
  }
};

std::string big_text() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 37) + "\n";
  return s;  // far more than one 4,096-byte piece
}

// Covers an empty file, a non-ASCII name, a space, a nested index and extensionless pages, which
// the path-rule test relies on.
const std::vector<std::pair<std::string, std::string>> kPlain = {
    {"/index.html", "<!doctype html><title>i</title>"},
    {"/assets/app.js", big_text()},
    {"/assets/app.css", "body{}"},
    {"/logo.png", kPng},
    {"/favicon.ico", kIcon},
    {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"/manifest.json", "{}"},
    {"/docs.html", "<p>docs</p>"},
    {"/guide/index.html", "<p>guide</p>"},
    {"/empty.txt", ""},
    {"/caf\xC3\xA9.txt", "accented"},
    {"/a b.txt", "space"},
};

TestTable compressed_table() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [key, plain] : kPlain) files.emplace_back(key, compress(plain));
  return TestTable(files);
}

TEST(ShellAssetTable, EveryFileRoundTripsAndUnknownKeysGiveNothing) {
  const TestTable t = compressed_table();
  for (const auto& [key, plain] : kPlain) {
    const auto bytes = t.table.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, plain) << key;
  }
  // Lookup by get is exact: no leading-slash repair, no case folding, and a trailing slash makes a
  // different key.
  for (const char* absent : {"/missing", "index.html", "/INDEX.HTML", "", "/assets/app.js/"})
    EXPECT_FALSE(t.table.get(absent).has_value()) << absent;
  EXPECT_EQ(t.table.all_files().size(), kPlain.size());
}

// An empty stored value counts as damaged here, while the empty plain file in kPlain compresses to
// a non-empty stream and round-trips.
TEST(ShellAssetTable, DamagedStreamsGiveNothing) {
  const std::string good = compress(big_text());
  const TestTable t({
      {"/truncated", good.substr(0, good.size() / 2)},
      {"/garbage", "this is not a brotli stream at all, not even close"},
      {"/trailing", good + "extra"},
      {"/flipped", [&] { std::string s = good; s[s.size() / 3] ^= 0x5a; s[s.size() / 2] ^= 0x11; return s; }()},
      {"/nothing", ""},
      {"/good", good},
  });
  for (const char* key : {"/truncated", "/garbage", "/trailing", "/flipped", "/nothing"})
    EXPECT_FALSE(t.table.get(key).has_value()) << key;
  EXPECT_EQ(t.table.get("/good"), big_text());
}

// Shared hashes always come first; a page's own follow only when it is in the page table, and
// unknown paths still get the shared list.
TEST(ShellAssetTable, ContentHashesAreSharedThenThePagesOwn) {
  const TestTable t = compressed_table();
  const auto index = t.table.content_hashes("/index.html");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].source, "'sha256-shared'");
  EXPECT_EQ(index[1].source, "'sha256-inline'");
  for (const char* key : {"/docs.html", "/logo.png", "/nope"}) {
    const auto other = t.table.content_hashes(key);
    ASSERT_EQ(other.size(), 1u) << key;
    EXPECT_EQ(other[0].source, "'sha256-shared'");
  }
}

TEST(ShellAssetTable, ServesWindowRequestsByThePathRule) {
  const TestTable t = compressed_table();
  struct Case {
    const char* request;
    const char* key;  // the file that answers
    const char* type;
  };
  // Unknown paths fall back to /index.html, an extensionless path tries .html and then
  // /index.html, and percent escapes, %2F included, are decoded before lookup.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/assets%2Fapp.css", "/assets/app.css", "text/css"},
      {"/assets%2fapp.css", "/assets/app.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/manifest.json", "/manifest.json", "application/json"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/step/2", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"//index.html", "/index.html", "text/html"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},
      {"/caf%C3.txt", "/index.html", "text/html"},  // invalid UTF-8 is replaced, so no file matches
      {"/empty.txt", "/empty.txt", "text/plain"},
      {"/%zz", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto response = serve_page_request(t.table, c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(response->key, c.key) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
    EXPECT_EQ(response->body, *t.table.get(c.key)) << c.request;
  }
}

// The fallback cannot save a request when /index.html itself is absent or its stream is damaged,
// though an exact match still succeeds.
TEST(ShellAssetTable, RequestsFailWhenEvenTheIndexIsMissingOrDamaged) {
  const TestTable without_index(std::vector<std::pair<std::string, std::string>>{{"/a.js", compress("a")}});
  EXPECT_FALSE(serve_page_request(without_index.table, "/nope").has_value());
  EXPECT_TRUE(serve_page_request(without_index.table, "/a.js").has_value());
  const TestTable damaged_index(std::vector<std::pair<std::string, std::string>>{{"/index.html", "broken"}});
  EXPECT_FALSE(serve_page_request(damaged_index.table, "/").has_value());
  const ShellAssetTable empty{};
  EXPECT_FALSE(serve_page_request(empty, "/").has_value());
  EXPECT_FALSE(empty.get("/index.html").has_value());
}

TEST(ShellAssetTable, PageKeysFollowThePathRule) {
  // One trailing slash is removed, incomplete escapes stay literal, and each byte of an invalid
  // UTF-8 sequence becomes the replacement character, so the encoded surrogate gives three.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},       {"", "/index.html"},           {"/a/", "/a"},     {"/a//", "/a/"},
      {"a", "/a"},                {"%2Fa", "/a"},                {"/%41", "/A"},    {"/%", "/%"},
      {"/%4", "/%4"},             {"/\xFF", "/\xEF\xBF\xBD"},    {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate: not UTF-8
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(page_key_for(request), key) << request;
}

TEST(ContentType, LeadingBytesWinOverTheExtension) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  // The extension is matched case-insensitively, a dot in a directory name is not taken as an
  // extension, and unrecognised content is application/octet-stream.
  const Case cases[] = {
      {"/x.bin", kPng, "image/png"},
      {"/logo.jpg", kPng, "image/png"},
      {"/x", kIcon, "image/vnd.microsoft.icon"},
      {"/x.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"/x.HTML", "<p>", "text/html"},
      {"/x.mjs", "export {}", "text/javascript"},
      {"/x.woff2", "wOF2....", "font/woff2"},
      {"/x.gif", "GIF89a..", "image/gif"},
      {"/x", "plain words", "application/octet-stream"},
      {"/dir.d/file", "plain words", "application/octet-stream"},
      {"/x.unknownext", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
