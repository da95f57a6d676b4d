// The page-table generator over a small folder of our own, with an inline script.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kalo/shell/asset_table.hpp"
#include "kalo/test/temp_dir.hpp"

namespace kalo::updater::context::fixture {
// Declared extern so the test reads the generated fixture table directly, without assembling a
// context.
extern const kalo::shell::ShellAssetTable page_files;
}

namespace {

namespace fs = std::filesystem;
using kalo::updater::context::fixture::page_files;

// The folder comes from the compile-time macro, so the test walks the same files the table was
// made from.
const fs::path kDir = KALO_CONTEXT_PAGE_DIR;

// Reads in binary mode, so the comparison sees the exact bytes with no newline translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes to a temporary file, has openssl take their SHA-256 digest, base64-encodes it
// and wraps it as a CSP source 'sha256-...', the form the table's hashes must match. Trailing
// newlines from base64 are stripped.
std::string openssl_csp_hash(const std::string& bytes) {
  const kalo::test::TempDir dir("kalo-fixture");
  const fs::path tmp = dir / "inline-script";
  std::ofstream(tmp, std::ios::binary) << bytes;
  FILE* pipe = popen(("openssl dgst -sha256 -binary '" + tmp.string() + "' | base64").c_str(), "r");
  std::string out;
  char buffer[128];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "'sha256-" + out + "'";
}

// Counts the folder's regular files and compares each one byte for byte under its slash-prefixed
// key. The table must then hold exactly that many files.
TEST(FixturePageTable, FilesRoundTripAndInlineScriptsGetTheirOwnHashes) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(kDir)) {
    if (!e.is_regular_file()) continue;
    ++count;
    const std::string key = "/" + fs::relative(e.path(), kDir).generic_string();
    EXPECT_EQ(page_files.get(key), read_file(e.path())) << key;
  }
  EXPECT_EQ(page_files.all_files().size(), count);

  // The fixture has one external script and so one shared hash. index.html gets that hash plus one
  // for its inline script, which must match the hash of the inline text exactly; manifest.json
  // gets only the shared one.
  ASSERT_EQ(page_files.script_hashes.size(), 1u);
  EXPECT_EQ(page_files.script_hashes[0].source, openssl_csp_hash(read_file(kDir / "assets/main-fixture.js")));
  const auto index = page_files.content_hashes("/index.html");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1].source, openssl_csp_hash("window.fixtureInline = 1;"));
  EXPECT_EQ(page_files.content_hashes("/manifest.json").size(), 1u);
}

}  // namespace
