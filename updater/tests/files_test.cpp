/*
 * Tests the static file handlers and the asset lookup, first against a small hand-built table and
 * then against the table the build generates. static_handler maps a request URI to an entry whose
 * path matches exactly and answers with that entry's bytes and a type taken from its extension.
 * Any URI that names no entry gets index.html, and a 404 comes only when the table has no
 * index.html. The generated table is checked for strict sort order, for SHA-256 digests that match
 * its data, for relative forward-slash paths, and for Assets::get handing back the table's own
 * bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "assets.hpp"
#include "files.hpp"

using namespace kalo::updater::server;

namespace {

// Views the string's bytes without copying, so the span is valid only while the text lives; every
// caller passes a literal, whose storage outlives the fixture.
std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Copies the bytes into a std::string so that EXPECT_EQ can compare and print them.
std::string text_of(std::span<const unsigned char> data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

// Every row gets last_modified 1 and created 2, which AssetLookup checks come back unchanged, and
// a default digest; only path and data matter to the handler tests.
AssetEntry row(std::string_view path, std::string_view data) { return AssetEntry{path, 1, 2, {}, bytes(data)}; }

// Sorted by path, as the generator writes them.
const AssetEntry FIXTURE[] = {
    row("assets/main-BlVIjvMf.css", "css"),
    row("assets/main-D1PdhA52.js", "js"),
    row("index.html", "<!doctype html>"),
    row("logo.png", "png"),
    row("logo.svg", "svg"),
};

}  // namespace

// Every URI here answers 200. Repeated leading slashes collapse, a query string is ignored and a
// backslash counts as a separator. A change of case, a percent-encoded slash, a dot segment, a
// nested copy of a real path or an unknown name all get the page document rather than a 404.
TEST(StaticHandler, AnswersFilesAndFallsBackToThePageDocument) {
  struct Case {
    std::string uri;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"/", "<!doctype html>", "text/html"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"//index.html", "<!doctype html>", "text/html"},
      {"///logo.png", "png", "image/png"},
      {"/logo.png?v=2", "png", "image/png"},
      {"/logo.svg", "svg", "image/svg+xml"},
      {"/assets/main-D1PdhA52.js", "js", "text/javascript"},
      {"/assets/main-BlVIjvMf.css", "css", "text/css"},
      {"/assets\\main-BlVIjvMf.css", "css", "text/css"},
      {"/LOGO.PNG", "<!doctype html>", "text/html"},
      {"/assets%2Fmain-BlVIjvMf.css", "<!doctype html>", "text/html"},
      {"/wizard", "<!doctype html>", "text/html"},
      {"/nothing.png", "<!doctype html>", "text/html"},
      {"/a/b", "<!doctype html>", "text/html"},
      {"/a/assets/main-D1PdhA52.js", "<!doctype html>", "text/html"},
      {"/../logo.png", "<!doctype html>", "text/html"},
      {"/./logo.png", "<!doctype html>", "text/html"},
      {"/api/download_firmware/", "<!doctype html>", "text/html"},
      {"/?x=1", "<!doctype html>", "text/html"},
  };
  // The URI is streamed into each failure message so that a failing row can be told from the
  // others.
  for (const auto& c : cases) {
    const FileAnswer answer = static_handler(c.uri, FIXTURE);
    EXPECT_EQ(answer.status, 200u) << c.uri;
    EXPECT_EQ(text_of(answer.body), c.body) << c.uri;
    EXPECT_EQ(answer.content_type, c.content_type) << c.uri;
  }
  // index_handler serves index.html with no URI at all.
  const FileAnswer index = index_handler(FIXTURE);
  EXPECT_EQ(text_of(index.body), "<!doctype html>");
  EXPECT_EQ(index.content_type, "text/html");
}

// Without index.html the fallback has nothing to serve, so an unknown path gets a plain-text 404
// while a file that exists still answers 200; an empty table gives index_handler a 404 too.
TEST(StaticHandler, AnswersNotFoundOnlyWithoutAPageDocument) {
  const AssetEntry no_index[] = {row("logo.png", "png")};
  const FileAnswer missing = static_handler("/wizard", no_index);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(text_of(missing.body), "404 Not Found");
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(static_handler("/logo.png", no_index).status, 200u);
  EXPECT_EQ(index_handler(std::span<const AssetEntry>{}).status, 404u);
}

// The rows are in unsigned-byte order: a leading byte of 0xc3 sorts after 'a', which a signed char
// comparison would put before "Z". Only exact bytes match, so a different case, a trailing dot, an
// empty path or a leading blank finds nothing.
TEST(AssetLookup, IsExactAndOrderedByUnsignedBytes) {
  // "Z" < "a" < "\xc3..." as unsigned bytes; "a" before its extension "a.b".
  const AssetEntry rows[] = {row("Z", "1"), row("a", "2"), row("a.b", "3"), row("\xc3\xa9", "4")};
  struct Case {
    std::string path;
    std::optional<std::string> data;
  } cases[] = {
      {"Z", "1"}, {"a", "2"}, {"a.b", "3"}, {"\xc3\xa9", "4"}, {"A", std::nullopt}, {"a.", std::nullopt},
      {"", std::nullopt}, {" a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_asset(rows, c.path);
    // ASSERT rather than EXPECT, so that a mismatch ends the test before the next line
    // dereferences an empty optional.
    ASSERT_EQ(found.has_value(), c.data.has_value()) << c.path;
    if (found) {
      EXPECT_EQ(text_of(found->data), *c.data) << c.path;
    }
  }
  auto found = find_asset(rows, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->last_modified, 1u);
  EXPECT_EQ(found->created, 2u);
}

// Only the extension after the last dot of the last segment counts, in any case. In "a.b/c" the
// dot lies in a folder name and "dot." has an empty extension, so both fall back to
// application/octet-stream, as does an unknown extension.
TEST(MimeType, FollowsTheExtensionOfTheLastSegment) {
  struct Case {
    std::string path;
    std::string type;
  } cases[] = {
      {"index.html", "text/html"},        {"a/b.JS", "text/javascript"},    {"favicon.ico", "image/x-icon"},
      {"manifest.json", "application/json"}, {"x.woff2", "font/woff2"},    {"x.jpeg", "image/jpeg"},
      {"README", "application/octet-stream"}, {"a.b/c", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"}, {"dot.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(GeneratedAssets, AreSortedWithTheirDigestsAndServedWithTheirTypes) {
  const auto table = generated_assets();
  // A strict less-than between neighbours rules out duplicate paths as well as disorder.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  for (const auto& entry : table) {
    SCOPED_TRACE(std::string(entry.path));
    EXPECT_FALSE(entry.path.starts_with('/'));
    EXPECT_EQ(entry.path.find('\\'), std::string_view::npos);
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and writes 32 bytes for SHA-256; the digest is recomputed
    // over the served bytes and compared with the stored one.
    ASSERT_EQ(EVP_Digest(entry.data.data(), entry.data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(digest, entry.sha256);
    EXPECT_TRUE(entry.last_modified.has_value());
    auto found = Assets::get(entry.path);
    ASSERT_TRUE(found.has_value());
    // Equal data pointers show that the lookup hands back a view into the generated table.
    EXPECT_EQ(found->data.data(), entry.data.data());  // served from the table itself, not a copy
  }
  // A build may carry no page at all; then index_handler must answer 404, and the route checks
  // below do not apply.
  if (!Assets::get("index.html")) {
    // Built without the page: the file routes answer 404.
    EXPECT_EQ(index_handler().status, 404u);
    return;
  }
  struct Case {
    std::string uri;
    std::string content_type;
  } cases[] = {
      {"/", "text/html"},           {"/manifest.json", "application/json"}, {"/logo.png", "image/png"},
      {"/logo.svg", "image/svg+xml"}, {"/favicon.ico", "image/x-icon"},
  };
  for (const auto& c : cases) {
    const FileAnswer answer = static_handler(c.uri);
    EXPECT_EQ(answer.status, 200u) << c.uri;
    EXPECT_EQ(answer.content_type, c.content_type) << c.uri;
    EXPECT_FALSE(answer.body.empty()) << c.uri;
  }
  // Each hashed asset under assets/ must be served with the type mime_type_for gives its path.
  for (const auto& entry : table) {
    if (entry.path.starts_with("assets/")) {
      EXPECT_EQ(static_handler("/" + std::string(entry.path)).content_type, mime_type_for(entry.path));
    }
  }
}
