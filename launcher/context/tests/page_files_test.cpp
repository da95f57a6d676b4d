// The shell's compressed page table against the page folder it was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kalo/launcher/context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalo::shell;

// The folder the page table was built from, with its path fixed at build time by
// KALO_CONTEXT_PAGE_DIR.
const fs::path kPageDir = KALO_CONTEXT_PAGE_DIR;

// Built on the first call and kept for the rest of the process, so every test reads the same
// table.
const ShellAssetTable& table() {
  static const ApplicationContext built = kalo::launcher::build_launcher_context().value();
  return built.page_files;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LauncherPageFiles, EveryFileDecompressesToTheFileOnDisk) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kPageDir))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kPageDir).generic_string());
  // Keys are folder-relative paths with a leading "/" and forward slashes, so assets/kalo.png on
  // disk becomes "/assets/kalo.png". The folder must hold exactly these five files.
  EXPECT_EQ(on_disk, (std::set<std::string>{"/index.html", "/main.js", "/styles.css", "/assets/kalo.png",
                                            "/assets/icon_square.png"}));
  std::set<std::string> in_table;
  for (const auto& [key, stored] : table().all_files()) {
    in_table.insert(std::string(key));
    // A stored entry may be at most 63 bytes larger than its file. key.substr(1) drops the leading
    // "/" so the key joins under kPageDir.
    EXPECT_LT(stored.size(), read_file(kPageDir / key.substr(1)).size() + 64) << key;
  }
  EXPECT_EQ(in_table, on_disk);
  for (const auto& key : on_disk) {
    const auto bytes = table().get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(kPageDir / key.substr(1))) << key;
  }
}

// Lookup is exact: "/" has no default page, case is not folded, a trailing slash is not accepted
// and ".." is not resolved.
TEST(LauncherPageFiles, UnknownPathsGiveNothing) {
  for (const char* key : {"/", "", "index.html", "/INDEX.HTML", "/assets/", "/assets/kalo.png/", "/nothing.js",
                          "/../src/index.html"})
    EXPECT_FALSE(table().get(key).has_value()) << key;
}

TEST(LauncherPageFiles, OneGlobalScriptHashAndNoPageHashes) {
  ASSERT_EQ(table().script_hashes.size(), 1u);
  const ContentHash& hash = table().script_hashes[0];
  EXPECT_EQ(hash.kind, ContentHash::Kind::script);
  // 53 characters: "'sha256-" is 8, a 32-byte digest in base64 is 44, and the closing quote is 1.
  EXPECT_EQ(hash.source.size(), 53u);
  EXPECT_TRUE(hash.source.starts_with("'sha256-")) << hash.source;
  EXPECT_TRUE(hash.source.ends_with("'")) << hash.source;
  EXPECT_EQ(table().content_hashes("/index.html").size(), 1u);
}

TEST(LauncherPageFiles, WindowMainIsServedTheUpdatePage) {
  // Unlike table().get, which gives nothing for "/", serve_page_request answers "/" with
  // "/index.html".
  const auto page = serve_page_request(table(), "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->body.find("<title>KALO Platform Updater</title>"), std::string::npos);
  const auto logo = serve_page_request(table(), "/assets/kalo.png");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->content_type, "image/png");
}

}  // namespace
