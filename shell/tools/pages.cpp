// `pages`: the page folder as a Brotli-compressed perfect-hash table with the
// content-security hashes of its scripts.
#include <brotli/encode.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "generator.hpp"
#include "kalo/shell/asset_table.hpp"
#include "kalo/shell/perfect_hash_builder.hpp"

namespace kalo::context_generator {

namespace {

// Best compression: the page files are compressed once per build and read often.
constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindow = 22;

// Builds the output at the encoder's worst-case bound. That bound is 0 when the input is too large
// to bound, so plain size plus 1024 is used instead. `size` goes in as the buffer's capacity and
// comes back as the compressed length. The string is then cut to that length. A failing encoder
// throws Failed.
std::string brotli_compress(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failed("Brotli compression failed");
  out.resize(size);
  return out;
}

// Bodies of the inline <script> elements of an HTML page (those without src).
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    // 7 is the length of "<script"; after_name is the first character past the tag name.
    const std::size_t after_name = at + 7;
    // Only "<script" followed by '>' or whitespace opens a script, so "<scripts" or "<script-x"
    // are skipped. A "<script" at the very end of the input passes this test and then ends the
    // scan at the next check.
    if (after_name < folded.size() && folded[after_name] != '>' && !std::isspace(static_cast<unsigned char>(folded[after_name]))) {
      at = after_name;
      continue;
    }
    // An unclosed tag or a missing "</script" stops the whole scan, and that last script is not
    // returned.
    const std::size_t tag_end = folded.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const std::string attributes = folded.substr(after_name, tag_end - after_name);
    const std::size_t close = folded.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    // A "src" counts only when it starts the attribute text or follows whitespace, and when '='
    // comes after optional spaces. So `src = "a.js"` marks an external script. `data-src="x"` or a
    // bare `src` with no value does not.
    for (std::size_t p = attributes.find("src"); p != std::string::npos; p = attributes.find("src", p + 3)) {
      const bool starts_word = p == 0 || std::isspace(static_cast<unsigned char>(attributes[p - 1]));
      std::size_t q = p + 3;
      while (q < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[q]))) ++q;
      if (starts_word && q < attributes.size() && attributes[q] == '=') has_src = true;
    }
    // The body is cut from html, not from folded, so its hash covers the exact bytes, case
    // included.
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    // 8 skips "</script"; the next search starts after it.
    at = close + 8;
  }
  return out;
}

// key is "/" plus the path inside the folder and plain holds the file's bytes. stored holds the
// Brotli form and stays empty until the fingerprint shows the output must be rebuilt.
struct PageFile {
  std::string key;
  std::string plain;
  std::string stored;
};

// What the output's form depends on beside its inputs: this program itself.
std::string own_program_digest() { return csp_sha256(read_file("/proc/self/exe")); }

}  // namespace

int generate_pages(const fs::path& dir, const std::string& ns, const std::string& symbol, const fs::path& out_path) {
  if (!fs::is_directory(dir)) throw Failed("page folder " + dir.string() + " does not exist");
  std::vector<PageFile> files;
  for (auto& read : read_folder(dir)) files.push_back({"/" + read.path, std::move(read.bytes), {}});
  // Runs on every build: the slow compression is skipped when nothing that
  // goes into the output changed: the files, the arguments written into it
  // and the program that writes it.
  std::string all = own_program_digest() + '\0' + ns + '\0' + symbol + '\0' + dir.generic_string() + '\0';
  // Each file adds its key, its decimal length and its bytes. The length keeps one file's end from
  // being read as the next one's start, even when the contents hold '\0'.
  for (const auto& f : files) all += f.key + '\0' + std::to_string(f.plain.size()) + '\0' + f.plain;
  const std::string fingerprint = fingerprint_line(all);
  // The fingerprint is the first line of the output (see below). When the existing output already
  // starts with it, nothing is compressed or written, and the result is still 0.
  if (starts_with_line(out_path, fingerprint)) return 0;
  for (auto& f : files) f.stored = brotli_compress(f.plain);

  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.key);
  // layout->slots lists, for each table slot, the index into files of the key stored there.
  auto layout = kalo::shell::build_perfect_hash(keys);
  if (!layout) throw Failed(layout.error());

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& f : files) {
    const std::string extension = lower(fs::path(f.key).extension().string());
    if (extension == ".js" || extension == ".mjs") script_hashes.push_back(csp_sha256(f.plain));
    if (extension == ".html" || extension == ".htm") {
      // Each inline script of an HTML page adds one hash. A page with no inline script never gets
      // a map entry and is left out of the page table.
      for (const auto& script : inline_scripts(f.plain)) page_hashes[f.key].push_back(csp_sha256(script));
    }
  }
  std::vector<std::string> page_keys_owned;
  for (const auto& [key, _] : page_hashes) page_keys_owned.push_back(key);
  std::vector<std::string_view> page_keys(page_keys_owned.begin(), page_keys_owned.end());
  auto page_layout = kalo::shell::build_perfect_hash(page_keys);
  if (!page_layout) throw Failed(page_layout.error());

  std::ostringstream o;
  // The fingerprint goes first so that a later build's starts_with_line check can find it.
  o << fingerprint << header("pages", dir.generic_string());
  o << "#include \"kalo/shell/asset_table.hpp\"\n\nnamespace " << ns << " {\nnamespace {\n\n"
    << "using kalo::shell::ContentHash;\nusing kalo::shell::Displacement;\nusing kalo::shell::PerfectHashEntry;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "// " << files[i].key << ": " << files[i].stored.size() << " bytes stored, " << files[i].plain.size()
      << " plain\nconstexpr char file_" << i << "[] =" << long_literal(files[i].stored) << ";\n\n";
  }
  // Empty arrays are not written, because C++ has no zero-length arrays, so an empty table refers
  // to "{}" instead of a name.
  const auto span_of = [](const std::string& name, std::size_t count) {
    return count == 0 ? std::string("{}") : name;
  };
  if (!layout->displacements.empty()) {
    o << "constexpr Displacement file_displacements[] = {";
    for (const auto& d : layout->displacements) o << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    o << "};\n\nconstexpr PerfectHashEntry<std::string_view> file_entries[] = {\n";
    for (const std::size_t index : layout->slots)
      o << "    {" << literal(files[index].key) << ", {file_" << index << ", sizeof file_" << index << " - 1}},\n";
    o << "};\n\n";
  }
  if (!script_hashes.empty()) {
    o << "constexpr ContentHash script_hashes[] = {\n";
    for (const auto& h : script_hashes) o << "    {ContentHash::Kind::script, " << literal(h) << "},\n";
    o << "};\n\n";
  }
  std::size_t n = 0;
  for (const auto& [key, hashes] : page_hashes) {
    o << "constexpr ContentHash page_hashes_" << n++ << "[] = {\n";
    for (const auto& h : hashes) o << "    {ContentHash::Kind::script, " << literal(h) << "},\n";
    o << "};\n";
  }
  if (!page_keys.empty()) {
    o << "\nconstexpr Displacement page_displacements[] = {";
    for (const auto& d : page_layout->displacements) o << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    o << "};\n\nconstexpr PerfectHashEntry<std::span<const ContentHash>> page_entries[] = {\n";
    for (const std::size_t index : page_layout->slots)
      o << "    {" << literal(page_keys[index]) << ", page_hashes_" << index << "},\n";
    o << "};\n";
  }
  // The extern declaration comes first because a const object at namespace scope otherwise has
  // internal linkage; this way the table can be reached from other files.
  o << "\n}  // namespace\n\nextern constinit const kalo::shell::ShellAssetTable " << symbol << ";\n"
    << "constinit const kalo::shell::ShellAssetTable " << symbol << " = {\n"
    << "    {" << layout->hash_key << "ull, " << span_of("file_displacements", layout->displacements.size()) << ", "
    << span_of("file_entries", files.size()) << "},\n"
    << "    " << span_of("script_hashes", script_hashes.size()) << ",\n"
    << "    {" << page_layout->hash_key << "ull, " << span_of("page_displacements", page_layout->displacements.size())
    << ", " << span_of("page_entries", page_keys.size()) << "},\n};\n\n}  // namespace " << ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

}  // namespace kalo::context_generator
