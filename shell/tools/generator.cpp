#include "generator.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "kalo/support/ascii.hpp"

namespace kalo::context_generator {

namespace json = kalo::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failed("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Failed("cannot read " + path.string());
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw Failed("cannot write " + path.string());
}

std::string fingerprint_line(std::string_view inputs) { return "// fingerprint " + csp_sha256(inputs) + "\n"; }

bool starts_with_line(const fs::path& path, const std::string& line) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string first;
  std::getline(in, first);
  return first + "\n" == line;
}

json::Value read_json(const fs::path& path) {
  auto value = json::parse(read_file(path));
  if (!value) throw Failed(path.string() + ": " + value.error().text());
  return std::move(*value);
}

const json::Object& as_object(const json::Value& v, std::string_view what) {
  const json::Object* o = v.as_object();
  if (!o) throw Failed(std::string(what) + " must be an object");
  return *o;
}

const json::Array& as_array(const json::Value& v, std::string_view what) {
  const json::Array* a = v.as_array();
  if (!a) throw Failed(std::string(what) + " must be a list");
  return *a;
}

std::string as_string(const json::Value& v, std::string_view what) {
  const std::string* s = v.as_string();
  if (!s) throw Failed(std::string(what) + " must be a text");
  return *s;
}

bool as_bool(const json::Value& v, std::string_view what) {
  const bool* b = v.as_bool();
  if (!b) throw Failed(std::string(what) + " must be true or false");
  return *b;
}

const json::Value* member(const json::Object& o, std::string_view key) {
  const auto found = std::find_if(o.rbegin(), o.rend(), [&](const json::Member& m) { return m.first == key; });
  return found == o.rend() ? nullptr : &found->second;
}

const json::Value& required(const json::Object& o, std::string_view key) {
  const json::Value* v = member(o, key);
  if (!v) throw Failed("\"" + std::string(key) + "\" is missing");
  return *v;
}

std::vector<std::string> string_list(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = member(o, key);
  if (!v) return out;
  for (const auto& item : as_array(*v, key)) out.push_back(as_string(item, key));
  return out;
}

void reject_unknown_keys(const json::Object& o, std::initializer_list<std::string_view> known,
                         std::string_view where) {
  for (const auto& [key, value] : o) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      throw Failed(std::string(where) + ": unknown key \"" + key + "\"");
  }
}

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

std::string string_list_code(const std::vector<std::string>& list) {
  std::string out = "{";
  for (const auto& item : list) out += literal(item) + ", ";
  return out + "}";
}

std::string header(std::string_view what, std::string_view source) {
  return "// Generated at build time by kalo-context-generator (" + std::string(what) + ") from " +
         std::string(source) + ".\n// Do not edit: change the source and rebuild.\n";
}

std::string lower(std::string_view s) { return kalo::ascii_lowercase(s); }

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
    throw Failed("SHA-256 failed");
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::vector<FolderFile> read_folder(const fs::path& dir) {
  std::vector<FolderFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files.push_back({entry.path(), fs::relative(entry.path(), dir).generic_string(), read_file(entry.path())});
  }
  // std::string compares bytes as unsigned values (char_traits<char>), the
  // order the tables' lookups rely on.
  std::sort(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace kalo::context_generator
