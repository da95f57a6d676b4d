// The shell's compressed page table against the page folder it was made from, and
// against the HTTP server's Assets table made from the same folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "assets.hpp"
#include "kalo/updater/context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalo::shell;

const fs::path kPageDir = KALO_CONTEXT_PAGE_DIR;

// A static local: the context is assembled on the first call and then shared by every test in this
// file.
const ShellAssetTable& table() {
  static const ApplicationContext built = kalo::updater::context::inner().value();
  return built.page_files;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lists every regular file under the page folder relative to it, with forward slashes and no
// leading slash; callers add the slash when they need a table key.
std::vector<std::string> page_paths() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kPageDir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), kPageDir).generic_string());
  return out;
}

// Each file must come back byte-exact from both the shell table, keyed with a leading slash, and
// the server's Assets table, keyed without one. The file counts must also agree, so the table
// holds nothing beyond the folder.
TEST(UpdaterPageFiles, EveryFileRoundTripsByteExactly) {
  const auto paths = page_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(table().all_files().size(), paths.size());
  for (const auto& path : paths) {
    const auto bytes = table().get("/" + path);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(kPageDir / path)) << path;
    const auto asset = kalo::updater::server::Assets::get(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(*bytes, std::string(reinterpret_cast<const char*>(asset->data.data()), asset->data.size())) << path;
  }
  for (const auto& [key, stored] : table().all_files()) {
    EXPECT_EQ(key.front(), '/');
    EXPECT_FALSE(stored.empty()) << key;  // every file is stored compressed, even where that grows it
  }
  EXPECT_FALSE(table().get("/no-such-file.js").has_value());
  // The same file without its leading slash is not found, so lookups are exact and the path is not
  // normalised.
  EXPECT_FALSE(table().get("index.html").has_value());
}

TEST(UpdaterPageFiles, HoldsTheSameFilesAsTheAssetsTable) {
  const auto assets = kalo::updater::server::generated_assets();
  ASSERT_FALSE(assets.empty());
  std::set<std::string> ours, theirs;
  // substr(1) drops the leading slash, so both sets use the Assets table's form of the path.
  for (const auto& [key, _] : table().all_files()) ours.insert(std::string(key.substr(1)));
  for (const auto& row : assets) theirs.insert(std::string(row.path));
  EXPECT_EQ(ours, theirs);
}

// Produces the same 'sha256-...' CSP source from a file on disk. Both newline and carriage return
// are stripped, and a failed popen gives an empty string.
std::string openssl_csp_hash(const fs::path& file) {
  const std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[128];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "'sha256-" + out + "'";
}

// The shared hashes must be exactly those of the folder's .js files. Both lists are sorted first,
// so their order does not count.
TEST(UpdaterPageFiles, ScriptHashesAreThoseOfOpenssl) {
  std::vector<std::string> expected;
  for (const auto& path : page_paths())
    if (fs::path(path).extension() == ".js") expected.push_back(openssl_csp_hash(kPageDir / path));
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> ours;
  for (const auto& h : table().script_hashes) {
    EXPECT_EQ(h.kind, ContentHash::Kind::script);
    // A 32-byte SHA-256 digest is 44 base64 characters with padding; adding the 8 of 'sha256- and
    // the closing quote gives 44 + 9 = 53.
    EXPECT_EQ(h.source.size(), 53u);
    ours.emplace_back(h.source);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, expected);
  // Every page gets the shared hashes; only a page with inline scripts gets more.
  for (const auto& path : page_paths()) {
    const auto hashes = table().content_hashes("/" + path);
    // Every page's list must hold at least as many hashes as the shared set.
    EXPECT_GE(hashes.size(), table().script_hashes.size()) << path;
  }
}

TEST(UpdaterPageFiles, WindowRequestsGetTheFileAndItsType) {
  for (const auto& path : page_paths()) {
    const auto response = serve_page_request(table(), "/" + path);
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->key, "/" + path);
    const std::string extension = fs::path(path).extension().string();
    const std::map<std::string, std::string> types = {
        {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"},   {".png", "image/png"},      {".json", "application/json"},
        {".ico", "image/vnd.microsoft.icon"}};
    // Only extensions in this map are checked; other files may get any type.
    if (types.count(extension)) {
      EXPECT_EQ(response->content_type, types.at(extension)) << path;
    }
  }
  const auto index = serve_page_request(table(), "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->key, "/index.html");
  // Paths that name no file, such as the route /step/2 or the folder /assets/, fall back to the
  // index page, and so does the root.
  EXPECT_EQ(serve_page_request(table(), "/step/2")->key, "/index.html");
  EXPECT_EQ(serve_page_request(table(), "/assets/")->key, "/index.html");
}

}  // namespace
