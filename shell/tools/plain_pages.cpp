// `plain-pages`: the page folder kept uncompressed, one row per file sorted by
// path in byte order (relative path, bytes, SHA-256, modification and
// creation times), for a program that answers from its own memory image.
// Without a folder, or when it does not exist, the table is empty.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "generator.hpp"

namespace kalo::context_generator {

namespace {

struct Row {
  FolderFile file;
  // All zero until the digest is filled in.
  std::array<unsigned char, 32> sha256{};
  // Either time stays empty when statx fails, when the filesystem does not report that time, or
  // when it falls before 1970.
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> created;
};

// Throws unless EVP_Digest succeeds and yields exactly 32 bytes.
std::array<unsigned char, 32> sha256(const std::string& data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw Failed("SHA-256 failed");
  return digest;
}

void read_times(const fs::path& file, Row& row) {
  struct statx info {};
  // A failing statx leaves both times empty instead of stopping the build. Flags 0 means a
  // symbolic link is followed.
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) return;
  if ((info.stx_mask & STATX_MTIME) && info.stx_mtime.tv_sec >= 0) {
    row.last_modified = static_cast<std::uint64_t>(info.stx_mtime.tv_sec);
  }
  // Birth time is only present when stx_mask reports it, since not every filesystem records one.
  if ((info.stx_mask & STATX_BTIME) && info.stx_btime.tv_sec >= 0) {
    row.created = static_cast<std::uint64_t>(info.stx_btime.tv_sec);
  }
}

std::string optional_code(const std::optional<std::uint64_t>& value) {
  return value ? "std::uint64_t{" + std::to_string(*value) + "}" : std::string("std::nullopt");
}

std::string table_code(const std::vector<Row>& rows, const std::string& ns, const std::string& symbol,
                       std::string_view source) {
  std::ostringstream out;
  out << header("plain-pages", source) << "#include <cstdint>\n#include <optional>\n\n"
      << "#include \"kalo/shell/plain_files.hpp\"\n\nnamespace " << ns << " {\n\n"
      << "std::span<const kalo::shell::PlainFile> " << symbol << "();\n\n";
  // With no rows the function still has to be defined, so it returns an empty span and no arrays
  // are written.
  if (rows.empty()) {
    out << "std::span<const kalo::shell::PlainFile> " << symbol << "() { return {}; }\n\n}  // namespace " << ns
        << "\n";
    return out.str();
  }
  out << "namespace {\n\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << "// " << literal(rows[i].file.path) << "\nconst unsigned char data_" << i << "[] = {";
    const std::string& data = rows[i].file.bytes;
    for (std::size_t j = 0; j < data.size(); ++j) {
      // 24 bytes per line of generated source.
      if (j % 24 == 0) out << "\n ";
      out << static_cast<unsigned>(static_cast<unsigned char>(data[j])) << ',';
    }
    if (data.empty()) out << "0";  // an array needs one element; the row's span stays empty
    out << "\n};\n\n";
  }
  out << "const kalo::shell::PlainFile rows[] = {\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    out << "    {" << literal(row.file.path) << ", " << optional_code(row.last_modified) << ", "
        << optional_code(row.created) << ",\n     {";
    for (std::size_t j = 0; j < row.sha256.size(); ++j) out << (j ? "," : "") << static_cast<unsigned>(row.sha256[j]);
    // The span's length is the file's real size, so the padding 0 of an empty file is never part
    // of the data.
    out << "},\n     std::span<const unsigned char>(data_" << i << ", " << row.file.bytes.size() << ")},\n";
  }
  out << "};\n\n}  // namespace\n\nstd::span<const kalo::shell::PlainFile> " << symbol
      << "() { return rows; }\n\n}  // namespace " << ns << "\n";
  return out.str();
}

}  // namespace

int generate_plain_pages(const fs::path* dir, const std::string& ns, const std::string& symbol,
                         const fs::path& out_path) {
  std::vector<Row> rows;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder give an empty table instead of
  // throwing.
  if (dir && fs::is_directory(*dir, ec)) {
    for (FolderFile& file : read_folder(*dir)) {
      Row row;
      row.file = std::move(file);
      row.sha256 = sha256(row.file.bytes);
      // Times come from the file on disk (source), not from the relative path stored in the row.
      read_times(row.file.source, row);
      rows.push_back(std::move(row));
    }
  }
  write_if_changed(out_path, table_code(rows, ns, symbol, dir ? dir->generic_string() : "no page folder"));
  return 0;
}

}  // namespace kalo::context_generator
