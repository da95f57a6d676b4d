// Build-time generator of a program's application-context data. It turns the page
// folder, the window icon, the permission manifests with the capability, and the shell
// configuration into C++ sources of constant data, so that nothing is read from disk
// when the program runs.
//
//   kalo-context-generator pages         --dir D --namespace N --symbol S --out F
//   kalo-context-generator icon          --png P --namespace N --symbol S --out F
//   kalo-context-generator permissions   --capability C [--capability C2 ...] --namespace N --out F M1.json M2.json ...
//   kalo-context-generator configuration --config C --program P --namespace N --out F

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kalo/shell/asset_table.hpp"
#include "kalo/shell/perfect_hash_builder.hpp"
#include "kalo/shell/permissions.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Best compression: the page files are compressed once per build and read often.
constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindow = 22;

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failed("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;  // keeps rebuilds incremental
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Failed("cannot write " + path.string());
}

json::value read_json(const fs::path& path) {
  boost::system::error_code ec;
  json::value value = json::parse(read_file(path), ec);
  if (ec) throw Failed(path.string() + ": " + ec.message());
  return value;
}

// A C++ string literal; octal escapes never swallow the following character.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += ch;
    } else {
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    }
  }
  return out + "\"";
}

// Large byte strings as concatenated literals of bounded line length.
std::string long_literal(std::string_view bytes) {
  if (bytes.empty()) return "\"\"";
  std::string out;
  constexpr std::size_t kChunk = 48;
  for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
    out += "\n    ";
    out += literal(bytes.substr(i, kChunk));
  }
  return out;
}

std::string header(std::string_view what, std::string_view source) {
  return "// Generated at build time by kalo-context-generator (" + std::string(what) + ") from " +
         std::string(source) + ".\n// Do not edit: change the source and rebuild.\n";
}

// ---------------------------------------------------------------- pages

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

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
    throw Failed("SHA-256 failed");
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bodies of the inline <script> elements of an HTML page (those without src).
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t after_name = at + 7;
    if (after_name < folded.size() && folded[after_name] != '>' && !std::isspace(static_cast<unsigned char>(folded[after_name]))) {
      at = after_name;
      continue;
    }
    const std::size_t tag_end = folded.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const std::string attributes = folded.substr(after_name, tag_end - after_name);
    const std::size_t close = folded.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t p = attributes.find("src"); p != std::string::npos; p = attributes.find("src", p + 3)) {
      const bool starts_word = p == 0 || std::isspace(static_cast<unsigned char>(attributes[p - 1]));
      std::size_t q = p + 3;
      while (q < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[q]))) ++q;
      if (starts_word && q < attributes.size() && attributes[q] == '=') has_src = true;
    }
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 8;
  }
  return out;
}

struct PageFile {
  std::string key;
  std::string plain;
  std::string stored;
};

int generate_pages(const fs::path& dir, const std::string& ns, const std::string& symbol, const fs::path& out_path) {
  if (!fs::is_directory(dir)) throw Failed("page folder " + dir.string() + " does not exist");
  std::vector<PageFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    PageFile file;
    file.key = "/" + fs::relative(entry.path(), dir).generic_string();
    file.plain = read_file(entry.path());
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  // Runs on every build: skip the slow compression when the folder is unchanged.
  std::string all;
  for (const auto& f : files) all += f.key + '\0' + std::to_string(f.plain.size()) + '\0' + f.plain;
  const std::string fingerprint = "// fingerprint " + csp_sha256(all) + "\n";
  {
    std::error_code ec;
    if (fs::exists(out_path, ec)) {
      std::ifstream in(out_path, std::ios::binary);
      std::string first;
      std::getline(in, first);
      if (first + "\n" == fingerprint) return 0;
    }
  }
  for (auto& f : files) f.stored = brotli_compress(f.plain);

  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto layout = kalo::shell::build_perfect_hash(keys);
  if (!layout) throw Failed(layout.error());

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& f : files) {
    const std::string extension = lower(fs::path(f.key).extension().string());
    if (extension == ".js" || extension == ".mjs") script_hashes.push_back(csp_sha256(f.plain));
    if (extension == ".html" || extension == ".htm") {
      for (const auto& script : inline_scripts(f.plain)) page_hashes[f.key].push_back(csp_sha256(script));
    }
  }
  std::vector<std::string> page_keys_owned;
  for (const auto& [key, _] : page_hashes) page_keys_owned.push_back(key);
  std::vector<std::string_view> page_keys(page_keys_owned.begin(), page_keys_owned.end());
  auto page_layout = kalo::shell::build_perfect_hash(page_keys);
  if (!page_layout) throw Failed(page_layout.error());

  std::ostringstream o;
  o << fingerprint << header("pages", dir.generic_string());
  o << "#include \"kalo/shell/asset_table.hpp\"\n\nnamespace " << ns << " {\nnamespace {\n\n"
    << "using kalo::shell::ContentHash;\nusing kalo::shell::Displacement;\nusing kalo::shell::PerfectHashEntry;\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "// " << files[i].key << ": " << files[i].stored.size() << " bytes stored, " << files[i].plain.size()
      << " plain\nconstexpr char file_" << i << "[] =" << long_literal(files[i].stored) << ";\n\n";
  }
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

// ---------------------------------------------------------------- icon

int generate_icon(const fs::path& png, const std::string& ns, const std::string& symbol, const fs::path& out_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string bytes = read_file(png);
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw Failed(png.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) throw Failed(png.string() + ": " + image.message);

  std::ostringstream o;
  o << header("icon", png.generic_string());
  o << "#include \"kalo/shell/context.hpp\"\n\nnamespace " << ns << " {\nnamespace {\n\n"
    << "constexpr std::uint8_t " << symbol << "_rgba[] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) o << (i % 16 == 0 ? "\n    " : " ") << unsigned{rgba[i]} << ",";
  o << "\n};\n\n}  // namespace\n\nextern constinit const kalo::shell::IconImage " << symbol << ";\n"
    << "constinit const kalo::shell::IconImage " << symbol << " = {" << symbol << "_rgba, " << image.width << "u, "
    << image.height << "u};\n\n}  // namespace " << ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

// ---------------------------------------------------------------- permissions

using kalo::shell::Capability;
using kalo::shell::PermissionGroup;
using kalo::shell::PermissionManifest;
using kalo::shell::PermissionRule;
using kalo::shell::ScopeValue;

const json::object& as_object(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw Failed(std::string(what) + " must be an object");
  return v.get_object();
}

std::string as_string(const json::value& v, std::string_view what) {
  if (!v.is_string()) throw Failed(std::string(what) + " must be a text");
  return std::string(v.get_string());
}

std::vector<std::string> string_list(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (!v) return out;
  if (!v->is_array()) throw Failed(std::string(key) + " must be a list");
  for (const auto& item : v->get_array()) out.push_back(as_string(item, key));
  return out;
}

void reject_unknown_keys(const json::object& o, std::initializer_list<std::string_view> known, std::string_view where) {
  for (const auto& member : o) {
    if (std::find(known.begin(), known.end(), member.key()) == known.end())
      throw Failed(std::string(where) + ": unknown key \"" + std::string(member.key()) + "\"");
  }
}

ScopeValue scope_value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return ScopeValue{};
    case json::kind::bool_: return ScopeValue{v.get_bool()};
    case json::kind::int64: return ScopeValue{static_cast<double>(v.get_int64())};
    case json::kind::uint64: return ScopeValue{static_cast<double>(v.get_uint64())};
    case json::kind::double_: return ScopeValue{v.get_double()};
    case json::kind::string: return ScopeValue{std::string(v.get_string())};
    case json::kind::array: {
      ScopeValue::List list;
      for (const auto& item : v.get_array()) list.push_back(scope_value(item));
      return ScopeValue{std::move(list)};
    }
    case json::kind::object: {
      ScopeValue::Map map;
      for (const auto& member : v.get_object()) map.emplace(std::string(member.key()), scope_value(member.value()));
      return ScopeValue{std::move(map)};
    }
  }
  return ScopeValue{};
}

std::vector<ScopeValue> scope_list(const json::value& v, std::string_view what) {
  if (!v.is_array()) throw Failed(std::string(what) + " must be a list");
  std::vector<ScopeValue> out;
  for (const auto& item : v.get_array()) out.push_back(scope_value(item));
  return out;
}

// The compact form of a manifest: every listed command gets its "allow-<c>" and
// "deny-<c>" rule ("_" written as "-"); further rules (scope-only ones) are listed whole.
std::pair<std::string, PermissionManifest> read_manifest(const fs::path& path) {
  const json::value root = read_json(path);
  const auto& o = as_object(root, path.string());
  reject_unknown_keys(o, {"name", "commands", "rules", "default", "sets"}, path.string());
  const std::string name = as_string(o.at("name"), "name");
  PermissionManifest manifest;
  for (const auto& command : string_list(o, "commands")) {
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    PermissionRule allow;
    allow.identifier = "allow-" + dashed;
    allow.allowed_commands = {command};
    PermissionRule deny;
    deny.identifier = "deny-" + dashed;
    deny.denied_commands = {command};
    for (auto* rule : {&allow, &deny}) {
      if (!manifest.rules.emplace(rule->identifier, *rule).second)
        throw Failed(path.string() + ": rule " + rule->identifier + " twice");
    }
  }
  if (const auto* rules = o.if_contains("rules")) {
    for (const auto& item : rules->as_array()) {
      const auto& r = as_object(item, "rule");
      reject_unknown_keys(r, {"identifier", "description", "allow", "deny", "scope", "platforms", "version"}, path.string());
      PermissionRule rule;
      rule.identifier = as_string(r.at("identifier"), "identifier");
      if (const auto* d = r.if_contains("description")) rule.description = as_string(*d, "description");
      rule.allowed_commands = string_list(r, "allow");
      rule.denied_commands = string_list(r, "deny");
      if (const auto* scope = r.if_contains("scope")) {
        const auto& s = as_object(*scope, "scope");
        reject_unknown_keys(s, {"allow", "deny"}, path.string());
        if (const auto* a = s.if_contains("allow")) rule.allowed_scope = scope_list(*a, "scope.allow");
        if (const auto* d = s.if_contains("deny")) rule.denied_scope = scope_list(*d, "scope.deny");
      }
      if (r.contains("platforms")) rule.platforms = string_list(r, "platforms");
      if (const auto* v = r.if_contains("version")) rule.version = static_cast<std::uint32_t>(v->to_number<std::uint64_t>());
      if (!manifest.rules.emplace(rule.identifier, rule).second)
        throw Failed(path.string() + ": rule " + rule.identifier + " twice");
    }
  }
  if (o.contains("default")) manifest.default_set = PermissionGroup{"default", "", string_list(o, "default")};
  if (const auto* sets = o.if_contains("sets")) {
    for (const auto& member : as_object(*sets, "sets"))
      manifest.named_sets.emplace(std::string(member.key()),
                                  PermissionGroup{std::string(member.key()), "", string_list(as_object(member.value(), "set"), "members")});
  }
  return {name, std::move(manifest)};
}

Capability read_capability(const fs::path& path) {
  const json::value root = read_json(path);
  const auto& o = as_object(root, path.string());
  reject_unknown_keys(o, {"identifier", "description", "windows", "webviews", "local", "remote", "permissions"},
                      path.string());
  Capability c;
  c.identifier = as_string(o.at("identifier"), "identifier");
  if (const auto* d = o.if_contains("description")) c.description = as_string(*d, "description");
  c.windows = string_list(o, "windows");
  c.webviews = string_list(o, "webviews");
  if (const auto* local = o.if_contains("local")) c.local = local->as_bool();
  if (const auto* remote = o.if_contains("remote")) c.remote_urls = string_list(as_object(*remote, "remote"), "urls");
  c.permissions = string_list(o, "permissions");
  return c;
}

std::string scope_code(const ScopeValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "ScopeValue{}"; }
    std::string operator()(bool b) const { return std::string("ScopeValue{") + (b ? "true" : "false") + "}"; }
    std::string operator()(double d) const {
      std::ostringstream s;
      s.precision(17);
      s << "ScopeValue{" << d << "}";
      return s.str();
    }
    std::string operator()(const std::string& s) const { return "ScopeValue{std::string(" + literal(s) + ")}"; }
    std::string operator()(const ScopeValue::List& list) const {
      std::string out = "ScopeValue{ScopeValue::List{";
      for (const auto& item : list) out += scope_code(item) + ", ";
      return out + "}}";
    }
    std::string operator()(const ScopeValue::Map& map) const {
      std::string out = "ScopeValue{ScopeValue::Map{";
      for (const auto& [key, item] : map) out += "{" + literal(key) + ", " + scope_code(item) + "}, ";
      return out + "}}";
    }
  };
  return std::visit(Visitor{}, v.value);
}

std::string scope_list_code(const std::vector<ScopeValue>& list) {
  std::string out = "{";
  for (const auto& item : list) out += scope_code(item) + ", ";
  return out + "}";
}

std::string string_list_code(const std::vector<std::string>& list) {
  std::string out = "{";
  for (const auto& item : list) out += literal(item) + ", ";
  return out + "}";
}

int generate_permissions(const std::vector<fs::path>& manifest_paths, const std::vector<fs::path>& capability_paths,
                         const std::string& ns, const fs::path& out_path) {
  std::map<std::string, PermissionManifest> manifests;
  for (const auto& path : manifest_paths) {
    auto [name, manifest] = read_manifest(path);
    if (!manifests.emplace(name, std::move(manifest)).second) throw Failed("manifest " + name + " twice");
  }
  std::vector<Capability> capabilities;
  for (const auto& path : capability_paths) capabilities.push_back(read_capability(path));
  auto resolved = kalo::shell::resolve_capabilities(manifests, capabilities);
  if (!resolved) throw Failed(resolved.error());

  std::ostringstream o;
  o << header("permissions", "the module manifests and the capability");
  o << "#include <map>\n#include <string>\n\n#include \"kalo/shell/permissions.hpp\"\n\nnamespace " << ns
    << " {\nnamespace {\n\nusing kalo::shell::GrantRow;\nusing kalo::shell::PermissionRule;\nusing kalo::shell::ScopeValue;\n\n";

  // Pattern lists shared by the rows, written once each.
  std::map<std::vector<std::string>, std::string> pattern_lists;
  const auto list_name = [&pattern_lists, &o](const std::vector<kalo::shell::GlobPattern>& patterns) -> std::string {
    if (patterns.empty()) return "{}";
    std::vector<std::string> texts;
    for (const auto& p : patterns) texts.push_back(p.text());
    auto [it, inserted] = pattern_lists.emplace(texts, "patterns_" + std::to_string(pattern_lists.size()));
    if (inserted) o << "constexpr std::string_view " << it->second << "[] = " << string_list_code(texts) << ";\n";
    return it->second;
  };
  std::ostringstream rows;
  std::size_t row_count = 0;
  for (const bool denied : {false, true}) {
    const auto& table = denied ? resolved->denied_commands : resolved->allowed_commands;
    for (const auto& [key, grants] : table) {
      for (const auto& g : grants) {
        const bool remote = g.context.kind == kalo::shell::ExecutionContext::Kind::remote;
        const std::string windows = list_name(g.windows);
        const std::string webviews = list_name(g.webviews);
        rows << "    {" << literal(key) << ", " << (denied ? "true" : "false") << ", kalo::shell::ExecutionContext::Kind::"
             << (remote ? "remote" : "local") << ", " << literal(remote ? g.context.url->text() : "") << ", " << windows
             << ", " << webviews << ", "
             << (g.scope ? std::to_string(*g.scope) + "ull" : std::string("std::nullopt")) << "},\n";
        ++row_count;
      }
    }
  }
  if (row_count) o << "\nconstexpr GrantRow grant_rows[] = {\n" << rows.str() << "};\n";
  o << "\nPermissionRule rule(const char* identifier, std::vector<std::string> allow, std::vector<std::string> deny) {\n"
    << "  PermissionRule r;\n  r.identifier = identifier;\n  r.allowed_commands = std::move(allow);\n"
    << "  r.denied_commands = std::move(deny);\n  return r;\n}\n\n}  // namespace\n\n";

  o << "std::map<std::string, kalo::shell::PermissionManifest> permission_manifests() {\n"
    << "  std::map<std::string, kalo::shell::PermissionManifest> all;\n";
  for (const auto& [name, m] : manifests) {
    o << "  {\n    auto& m = all[" << literal(name) << "];\n";
    if (m.default_set)
      o << "    m.default_set = kalo::shell::PermissionGroup{" << literal(m.default_set->identifier) << ", "
        << literal(m.default_set->description) << ", " << string_list_code(m.default_set->members) << "};\n";
    for (const auto& [id, r] : m.rules) {
      o << "    {\n      auto& r = m.rules[" << literal(id) << "] = rule(" << literal(id) << ", "
        << string_list_code(r.allowed_commands) << ", " << string_list_code(r.denied_commands) << ");\n";
      if (r.description) o << "      r.description = " << literal(*r.description) << ";\n";
      if (r.allowed_scope) o << "      r.allowed_scope = std::vector<ScopeValue>" << scope_list_code(*r.allowed_scope) << ";\n";
      if (r.denied_scope) o << "      r.denied_scope = std::vector<ScopeValue>" << scope_list_code(*r.denied_scope) << ";\n";
      if (r.platforms) o << "      r.platforms = std::vector<std::string>" << string_list_code(*r.platforms) << ";\n";
      if (r.version) o << "      r.version = " << *r.version << "u;\n";
      o << "      (void)r;\n    }\n";
    }
    for (const auto& [id, set] : m.named_sets)
      o << "    m.named_sets[" << literal(id) << "] = kalo::shell::PermissionGroup{" << literal(set.identifier) << ", "
        << literal(set.description) << ", " << string_list_code(set.members) << "};\n";
    o << "  }\n";
  }
  o << "  return all;\n}\n\n";

  o << "kalo::Result<kalo::shell::ResolvedPermissionSet> resolved_permissions() {\n"
    << "  auto set = kalo::shell::build_resolved_set(" << (row_count ? "grant_rows" : "{}") << ", "
    << (resolved->check_app_commands ? "true" : "false") << ");\n  if (!set) return set;\n";
  for (const auto& [module, scope] : resolved->global_scopes)
    o << "  set->global_scopes[" << literal(module) << "] = {" << scope_list_code(scope.allow) << ", "
      << scope_list_code(scope.deny) << "};\n";
  for (const auto& [number, scope] : resolved->command_scopes)
    o << "  set->command_scopes[" << number << "ull] = {" << scope_list_code(scope.allow) << ", "
      << scope_list_code(scope.deny) << "};\n";
  o << "  return set;\n}\n\n}  // namespace " << ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

// ---------------------------------------------------------------- configuration

std::string number_code(const json::value& v, std::string_view what) {
  if (!v.is_number()) throw Failed(std::string(what) + " must be a number");
  std::ostringstream s;
  s.precision(17);
  s << v.to_number<double>();
  std::string text = s.str();
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string bool_code(const json::value& v, std::string_view what) {
  if (!v.is_bool()) throw Failed(std::string(what) + " must be true or false");
  return v.get_bool() ? "true" : "false";
}

std::string camel_to_snake(std::string_view camel) {
  std::string out;
  for (const char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Window keys by the kind of value they take; every other key is refused.
const std::vector<std::string_view> kWindowSwitches = {
    "create", "visible", "focus", "focusable", "resizable", "maximizable", "minimizable", "closable", "decorations",
    "shadow", "dragDropEnabled", "allowLinkPreview", "center", "fullscreen", "maximized", "transparent",
    "alwaysOnBottom", "alwaysOnTop", "visibleOnAllWorkspaces", "contentProtected", "skipTaskbar", "hiddenTitle",
    "acceptFirstMouse", "incognito", "zoomHotkeysEnabled", "browserExtensionsEnabled", "useHttpsScheme",
    "javascriptDisabled", "disableInputAccessoryView"};
const std::vector<std::string_view> kWindowNumbers = {"width", "height"};
const std::vector<std::string_view> kWindowOptionalNumbers = {"x", "y", "minWidth", "minHeight", "maxWidth", "maxHeight"};
const std::vector<std::string_view> kWindowTexts = {"label", "url", "title"};
const std::vector<std::string_view> kWindowOptionalTexts = {
    "userAgent", "windowClassname", "tabbingIdentifier", "additionalBrowserArgs", "parent", "proxyUrl", "dataDirectory",
    "dataStoreIdentifier"};

bool listed(const std::vector<std::string_view>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::string window_code(const json::object& w) {
  std::ostringstream o;
  o << "  {\n    kalo::shell::WindowSettings w;\n";
  for (const auto& member : w) {
    const std::string_view key = member.key();
    const std::string field = camel_to_snake(key);
    const json::value& v = member.value();
    if (listed(kWindowSwitches, key)) {
      o << "    w." << field << " = " << bool_code(v, key) << ";\n";
    } else if (listed(kWindowNumbers, key) || listed(kWindowOptionalNumbers, key)) {
      o << "    w." << field << " = " << number_code(v, key) << ";\n";
    } else if (listed(kWindowTexts, key) || listed(kWindowOptionalTexts, key)) {
      o << "    w." << field << " = " << literal(as_string(v, key)) << ";\n";
    } else if (key == "devtools") {
      o << "    w.devtools = " << bool_code(v, key) << ";\n";
    } else if (key == "titleBarStyle") {
      const std::string style = as_string(v, key);
      if (style != "visible" && style != "transparent" && style != "overlay") throw Failed("bad titleBarStyle " + style);
      o << "    w.title_bar_style = kalo::shell::TitleBarStyle::" << style << ";\n";
    } else if (key == "theme") {
      const std::string theme = as_string(v, key);
      if (theme != "light" && theme != "dark") throw Failed("bad theme " + theme);
      o << "    w.theme = kalo::shell::WindowTheme::" << theme << ";\n";
    } else {
      throw Failed("window setting \"" + std::string(key) + "\" is not known");
    }
  }
  o << "    c.windows.push_back(std::move(w));\n  }\n";
  return o.str();
}

std::string position_code(const json::object& o, std::string_view what) {
  return "{" + number_code(o.at("x"), what) + ", " + number_code(o.at("y"), what) + "}";
}

int generate_configuration(const fs::path& config_path, const fs::path& program_path, const std::string& ns,
                           const fs::path& out_path) {
  const json::value root = read_json(config_path);
  const auto& c = as_object(root, config_path.string());
  reject_unknown_keys(c, {"productName", "version", "identifier", "build", "app", "bundle", "plugins"},
                      config_path.string());
  std::ostringstream o;
  o << header("configuration", config_path.filename().generic_string() + " and " + program_path.filename().generic_string());
  o << "#include \"kalo/shell/context.hpp\"\n\nnamespace " << ns << " {\n\n"
    << "kalo::shell::ShellConfiguration shell_configuration() {\n  kalo::shell::ShellConfiguration c;\n";
  if (const auto* v = c.if_contains("productName")) o << "  c.product_name = " << literal(as_string(*v, "productName")) << ";\n";
  if (const auto* v = c.if_contains("version")) o << "  c.version = " << literal(as_string(*v, "version")) << ";\n";
  o << "  c.identifier = " << literal(as_string(c.at("identifier"), "identifier")) << ";\n";
  if (const auto* b = c.if_contains("build")) {
    const auto& build = as_object(*b, "build");
    reject_unknown_keys(build, {"devUrl", "pageFolder"}, "build");
    if (const auto* v = build.if_contains("devUrl")) o << "  c.dev_server_url = " << literal(as_string(*v, "devUrl")) << ";\n";
    if (const auto* v = build.if_contains("pageFolder")) o << "  c.page_folder = " << literal(as_string(*v, "pageFolder")) << ";\n";
  }
  if (const auto* a = c.if_contains("app")) {
    const auto& app = as_object(*a, "app");
    reject_unknown_keys(app, {"windows", "security", "globalScriptInterface", "macosPrivateApi", "enableWindowMenu"}, "app");
    if (const auto* windows = app.if_contains("windows"))
      for (const auto& w : windows->as_array()) o << window_code(as_object(w, "window"));
    if (const auto* v = app.if_contains("globalScriptInterface"))
      o << "  c.global_script_interface = " << bool_code(*v, "globalScriptInterface") << ";\n";
    if (const auto* v = app.if_contains("macosPrivateApi")) o << "  c.macos_private_api = " << bool_code(*v, "macosPrivateApi") << ";\n";
    if (const auto* v = app.if_contains("enableWindowMenu")) o << "  c.enable_window_menu = " << bool_code(*v, "enableWindowMenu") << ";\n";
    if (const auto* s = app.if_contains("security")) {
      const auto& security = as_object(*s, "security");
      reject_unknown_keys(security, {"csp", "devCsp", "capabilities", "assetProtocol", "freezePrototype"}, "security");
      for (const auto& [key, field] : {std::pair{"csp", "content_security_policy"}, std::pair{"devCsp", "dev_content_security_policy"}}) {
        if (const auto* v = security.if_contains(key); v && !v->is_null())
          o << "  c.security." << field << " = " << literal(as_string(*v, key)) << ";\n";
      }
      if (security.contains("capabilities"))
        o << "  c.security.capabilities = " << string_list_code(string_list(security, "capabilities")) << ";\n";
      if (const auto* p = security.if_contains("assetProtocol")) {
        const auto& protocol = as_object(*p, "assetProtocol");
        if (const auto* v = protocol.if_contains("enable")) o << "  c.security.asset_protocol_enabled = " << bool_code(*v, "enable") << ";\n";
        if (protocol.contains("scope"))
          o << "  c.security.asset_protocol_scope = " << string_list_code(string_list(protocol, "scope")) << ";\n";
      }
      if (const auto* v = security.if_contains("freezePrototype")) o << "  c.security.freeze_prototype = " << bool_code(*v, "freezePrototype") << ";\n";
    }
  }
  if (const auto* b = c.if_contains("bundle")) {
    const auto& bundle = as_object(*b, "bundle");
    reject_unknown_keys(bundle, {"active", "targets", "icon", "macOS"}, "bundle");
    if (const auto* v = bundle.if_contains("active")) o << "  c.bundle.active = " << bool_code(*v, "active") << ";\n";
    if (const auto* v = bundle.if_contains("targets"); v && v->is_array())
      o << "  c.bundle.targets = " << string_list_code(string_list(bundle, "targets")) << ";\n";
    o << "  c.bundle.icons = " << string_list_code(string_list(bundle, "icon")) << ";\n";
    if (const auto* m = bundle.if_contains("macOS")) {
      const auto& macos = as_object(*m, "macOS");
      reject_unknown_keys(macos, {"minimumSystemVersion", "dmg"}, "macOS");
      if (const auto* v = macos.if_contains("minimumSystemVersion"))
        o << "  c.bundle.macos.minimum_system_version = " << literal(as_string(*v, "minimumSystemVersion")) << ";\n";
      if (const auto* d = macos.if_contains("dmg")) {
        const auto& dmg = as_object(*d, "dmg");
        reject_unknown_keys(dmg, {"windowSize", "appPosition", "applicationFolderPosition"}, "dmg");
        if (const auto* v = dmg.if_contains("windowSize")) {
          const auto& size = as_object(*v, "windowSize");
          o << "  c.bundle.macos.disk_image.window_size = {" << number_code(size.at("width"), "width") << ", "
            << number_code(size.at("height"), "height") << "};\n";
        }
        if (const auto* v = dmg.if_contains("appPosition"))
          o << "  c.bundle.macos.disk_image.app_position = " << position_code(as_object(*v, "appPosition"), "appPosition") << ";\n";
        if (const auto* v = dmg.if_contains("applicationFolderPosition"))
          o << "  c.bundle.macos.disk_image.applications_folder_position = "
            << position_code(as_object(*v, "applicationFolderPosition"), "applicationFolderPosition") << ";\n";
      }
    }
  }
  if (const auto* p = c.if_contains("plugins")) {
    for (const auto& member : as_object(*p, "plugins"))
      o << "  c.plugin_settings[" << literal(member.key()) << "] = " << literal(json::serialize(member.value())) << ";\n";
  }
  o << "  return c;\n}\n\n";

  const json::value program_root = read_json(program_path);
  const auto& program = as_object(program_root, program_path.string());
  reject_unknown_keys(program, {"name", "authors", "description"}, program_path.string());
  o << "extern const std::string_view package_authors;\nextern const std::string_view package_description;\n"
    << "extern const std::string_view program_name;\n"
    << "constexpr std::string_view package_authors = " << literal(as_string(program.at("authors"), "authors")) << ";\n"
    << "constexpr std::string_view package_description = " << literal(as_string(program.at("description"), "description"))
    << ";\n"
    << "constexpr std::string_view program_name = " << literal(as_string(program.at("name"), "name")) << ";\n\n}  // namespace "
    << ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

// ---------------------------------------------------------------- command line

struct Arguments {
  std::string mode;
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positional;

  const std::string& one(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end() || found->second.size() != 1) throw Failed("expected one --" + name);
    return found->second.front();
  }
  std::vector<fs::path> paths(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end()) return {};
    return {found->second.begin(), found->second.end()};
  }
};

Arguments parse_arguments(int argc, char** argv) {
  if (argc < 2) throw Failed("usage: kalo-context-generator pages|icon|permissions|configuration [options]");
  Arguments a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc) throw Failed(arg + " needs a value");
      a.options[arg.substr(2)].emplace_back(argv[++i]);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments a = parse_arguments(argc, argv);
    if (a.mode == "pages") return generate_pages(a.one("dir"), a.one("namespace"), a.one("symbol"), a.one("out"));
    if (a.mode == "icon") return generate_icon(a.one("png"), a.one("namespace"), a.one("symbol"), a.one("out"));
    if (a.mode == "permissions") {
      std::vector<fs::path> manifests(a.positional.begin(), a.positional.end());
      return generate_permissions(manifests, a.paths("capability"), a.one("namespace"), a.one("out"));
    }
    if (a.mode == "configuration")
      return generate_configuration(a.one("config"), a.one("program"), a.one("namespace"), a.one("out"));
    throw Failed("unknown mode " + a.mode);
  } catch (const std::exception& e) {
    std::cerr << "kalo-context-generator: " << e.what() << "\n";
    return 1;
  }
}
