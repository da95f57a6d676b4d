// The pieces shared by the subcommands of kalo-context-generator: file
// access, JSON reading, C++ literals and the generated files' head lines.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/support/json.hpp"

namespace kalo::context_generator {

namespace fs = std::filesystem;

// Ends the run with its text on standard error and exit status 1.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path);
// Leaves an unchanged output alone, so rebuilds stay incremental.
void write_if_changed(const fs::path& path, const std::string& text);

// The first line of a generated file that records what it was made from:
// when it is still there, with the same text, the work can be skipped.
std::string fingerprint_line(std::string_view inputs);
bool starts_with_line(const fs::path& path, const std::string& line);

kalo::json::Value read_json(const fs::path& path);
const kalo::json::Object& as_object(const kalo::json::Value& v, std::string_view what);
const kalo::json::Array& as_array(const kalo::json::Value& v, std::string_view what);
std::string as_string(const kalo::json::Value& v, std::string_view what);
bool as_bool(const kalo::json::Value& v, std::string_view what);
// The member of that name (the last one, should the text repeat it), or null.
const kalo::json::Value* member(const kalo::json::Object& o, std::string_view key);
const kalo::json::Value& required(const kalo::json::Object& o, std::string_view key);
std::vector<std::string> string_list(const kalo::json::Object& o, std::string_view key);
void reject_unknown_keys(const kalo::json::Object& o, std::initializer_list<std::string_view> known,
                         std::string_view where);

// A C++ string literal; octal escapes never swallow the following character.
std::string literal(std::string_view bytes);
// Large byte strings as concatenated literals of bounded line length.
std::string long_literal(std::string_view bytes);
std::string string_list_code(const std::vector<std::string>& list);
std::string header(std::string_view what, std::string_view source);
std::string lower(std::string_view s);
// A content-security-policy hash source: 'sha256-<Base64 of the digest>'.
std::string csp_sha256(std::string_view bytes);

// One file of a page folder: its path relative to the folder ("/" between
// folders) and its bytes, sorted by path in byte order.
struct FolderFile {
  fs::path source;
  std::string path;
  std::string bytes;
};
std::vector<FolderFile> read_folder(const fs::path& dir);

int generate_pages(const fs::path& dir, const std::string& ns, const std::string& symbol, const fs::path& out_path);
int generate_plain_pages(const fs::path* dir, const std::string& ns, const std::string& symbol,
                         const fs::path& out_path);
int generate_icon(const fs::path& png, const std::string& ns, const std::string& symbol, const fs::path& out_path);
int generate_permissions(const std::vector<fs::path>& manifest_paths, const std::vector<fs::path>& capability_paths,
                         const std::string& ns, const fs::path& out_path);
int generate_configuration(const fs::path& config_path, const fs::path& program_path, const std::string& ns,
                           const fs::path& out_path);

}  // namespace kalo::context_generator
