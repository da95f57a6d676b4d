/*
 * Finds, reads and checks the launcher's settings file, and renders the resulting record as one
 * console line. load_app_settings builds a list of candidate paths (the Resources folder relative
 * to the executable, then the working folder, then its parent), reads the first one that is a
 * regular UTF-8 file, and passes its text to parse_app_settings. That function accepts either a
 * JSON object keyed by field name or an array of exactly seven values. Both forms fill the same
 * seven-slot pointer table, which from_fields type-checks and converts in declared field order.
 * debug_text and its helpers print the record in a Some(...)/None form and escape characters a
 * terminal would not show as themselves.
 */
#include "settings.hpp"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <utility>

#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/json.hpp"
#include "kalo/support/utf8.hpp"

namespace kalo::launcher {
namespace {

// A Linux symlink to the running binary; reading it yields the executable's own path.
constexpr std::string_view EXECUTABLE_LINK = "/proc/self/exe";
// Taken relative to the executable's folder, not the working folder.
constexpr std::string_view RESOURCES_CANDIDATE = "../Resources/appsettings.json";
// Taken relative to the working folder.
constexpr std::string_view PARENT_CANDIDATE = "../appsettings.json";
// Slot i means the same field in FIELD_NAMES, FIELD_REQUIRED and from_fields, and the array form
// needs exactly this many elements.
constexpr std::size_t FIELD_COUNT = 7;

// The whole file, or nothing when it cannot be read as UTF-8 text. Only a
// regular file is read, so a FIFO or a device of that name cannot hold
// start-up up.
std::optional<std::string> read_text_file(const std::string& path) {
  auto read = read_regular_file(path);
  if (!read) return std::nullopt;
  std::string text = std::move(read).value();
  // Walks the file one UTF-8 sequence at a time. A sequence measured as 0 bytes rejects the whole
  // file, so a partly valid text is never used.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return std::nullopt;
    at += length;
  }
  return text;
}

// A null fails here too, and from_fields substitutes null for an absent field. So "url": null is
// rejected with the type message rather than treated as missing.
Result<std::string> required_text(const json::Value& value, std::string_view field) {
  if (const auto* text = value.as_string()) return *text;
  return fail("invalid type for `" + std::string(field) + "`, expected a string");
}

// Null and absence both give an empty optional; any other non-string value fails.
Result<std::optional<std::string>> optional_text(const json::Value& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>();
  if (const auto* text = value.as_string()) return std::optional<std::string>(*text);
  return fail("invalid type for `" + std::string(field) + "`, expected a string or null");
}

// One wrong element fails the whole field rather than being dropped; for example, ["a", 1] fails
// with "invalid type in `exeargs`".
Result<std::optional<std::vector<std::string>>> optional_texts(const json::Value& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  const auto* array = value.as_array();
  if (array == nullptr) return fail("invalid type for `" + std::string(field) + "`, expected a sequence or null");
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return fail("invalid type in `" + std::string(field) + "`, expected a string");
    texts.push_back(*text);
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

Result<std::optional<bool>> optional_flag(const json::Value& value, std::string_view field) {
  if (value.is_null()) return std::optional<bool>();
  if (const auto* flag = value.as_bool()) return std::optional<bool>(*flag);
  return fail("invalid type for `" + std::string(field) + "`, expected a boolean or null");
}

// The seven values in field order (null where a field is absent); fills the
// record or fails on the first value of the wrong type.
Result<AppSettings> from_fields(const std::array<const json::Value*, FIELD_COUNT>& fields) {
  static const json::Value null_value;
  // Absent slots read as the shared default value, which the checkers below treat as null.
  auto at = [&](std::size_t i) -> const json::Value& { return fields[i] != nullptr ? *fields[i] : null_value; };
  AppSettings settings;
  // The fields are checked in declared order, so when two are wrong the error names the earlier
  // one.
  auto url = required_text(at(0), "url");
  if (!url) return fail(url.error());
  auto exename = required_text(at(1), "exename");
  if (!exename) return fail(exename.error());
  auto process_name = optional_text(at(2), "process_name");
  if (!process_name) return fail(process_name.error());
  auto exeargs = optional_texts(at(3), "exeargs");
  if (!exeargs) return fail(exeargs.error());
  auto update_url = required_text(at(4), "update_url");
  if (!update_url) return fail(update_url.error());
  auto create_system_tray = optional_flag(at(5), "create_system_tray");
  if (!create_system_tray) return fail(create_system_tray.error());
  auto open_in_background = optional_flag(at(6), "open_in_background");
  if (!open_in_background) return fail(open_in_background.error());
  settings.url = std::move(*url);
  settings.exename = std::move(*exename);
  settings.process_name = std::move(*process_name);
  settings.exeargs = std::move(*exeargs);
  settings.update_url = std::move(*update_url);
  settings.create_system_tray = *create_system_tray;
  settings.open_in_background = *open_in_background;
  return settings;
}

// This order must match the array form and the indices used in from_fields.
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {
    "url", "exename", "process_name", "exeargs", "update_url", "create_system_tray", "open_in_background"};
// Only url, exename and update_url are required. In the object form the others may be left out; in
// the array form they still take a position, as null.
constexpr std::array<bool, FIELD_COUNT> FIELD_REQUIRED = {true, true, false, false, true, false, false};

Result<AppSettings> from_object(const json::Object& object) {
  std::array<const json::Value*, FIELD_COUNT> fields{};
  // Keys that match no field name are ignored.
  for (const auto& [key, value] : object) {
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      if (key != FIELD_NAMES[i]) continue;
      // A key seen twice fails instead of letting the later value win; for example, two "url"
      // entries give "duplicate field `url`".
      if (fields[i] != nullptr) return fail("duplicate field `" + key + "`");
      fields[i] = &value;
    }
  }
  // This checks presence only; the types, including a null in a required slot, are checked in
  // from_fields.
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (FIELD_REQUIRED[i] && fields[i] == nullptr) return fail("missing field `" + std::string(FIELD_NAMES[i]) + "`");
  }
  return from_fields(fields);
}

Result<AppSettings> from_array(const json::Array& array) {
  // Six elements, for example, fail with "invalid length 6, expected 7 elements".
  if (array.size() != FIELD_COUNT) {
    return fail("invalid length " + std::to_string(array.size()) + ", expected 7 elements");
  }
  std::array<const json::Value*, FIELD_COUNT> fields{};
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) fields[i] = &array[i];
  return from_fields(fields);
}

// Next code point of well-formed UTF-8 at text[at]; advances at.
std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
  // For example, bytes C3 A9 give length 2, and ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29
  // = 0xE9.
  const std::size_t length = utf8_sequence_length(text, at);
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
  std::uint32_t cp = 0;
  switch (length) {
    case 1: cp = byte(0); break;
    case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    case 4:
      cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      break;
    default:  // not reached for texts that came from the file; show the byte
      at += 1;
      return 0xFFFD;
  }
  at += length;
  return cp;
}

// Control, format, surrogate, private-use, unassigned and separator characters
// (every space but U+0020 among them): what a terminal would not show as
// itself, or would let reorder the rest of the line.
bool is_unprintable(std::uint32_t cp) {
  // U+0020 is itself a space separator, so it is excluded here before the GLib category check
  // would mark it unprintable.
  if (cp == 0x20) return false;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string debug_flag(const std::optional<bool>& flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_text(*text) + ")" : "None";
}

}  // namespace

Result<AppSettings> parse_app_settings(std::string_view text) {
  // A JSON syntax error passes through as the failure text. A top-level value that is neither an
  // object nor an array, such as a bare string, fails with the type message.
  auto value = json::parse(text);
  if (!value) return fail(value.error().text());
  if (const auto* object = value->as_object()) return from_object(*object);
  if (const auto* array = value->as_array()) return from_array(*array);
  return fail("invalid type, expected struct AppSettings");
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink(std::string(EXECUTABLE_LINK), error);
  // With no path, load_app_settings skips the Resources candidate and searches only the two
  // working-folder candidates.
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::optional<AppSettings> load_app_settings(const std::optional<std::filesystem::path>& executable,
                                             const std::filesystem::path& working_folder) {
  console_line(SETTINGS_SEARCH_LINE);
  struct Candidate {
    std::string path;
    std::string_view found_line;
  };
  std::vector<Candidate> candidates;
  if (executable && executable->has_parent_path()) {
    // Joined as text: ".." stays, as the bundle layout expects.
    const std::string path = (executable->parent_path() / std::string(RESOURCES_CANDIDATE)).string();
    candidates.push_back({path, SETTINGS_FROM_RESOURCES_LINE});
  }
  // With an empty working_folder this stays a relative path, which the system resolves against the
  // process's working directory.
  candidates.push_back({(working_folder / std::string(SETTINGS_FILE_NAME)).string(), SETTINGS_FROM_CURRENT_LINE});
  candidates.push_back({(working_folder / std::string(PARENT_CANDIDATE)).string(), SETTINGS_FROM_PARENT_LINE});

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Only the Resources candidate announces its path before it is read; the others print only
    // once found.
    if (candidates[i].found_line == SETTINGS_FROM_RESOURCES_LINE) {
      console_line(std::string(SETTINGS_CHECKING_LINE) + candidates[i].path);
    }
    auto text = read_text_file(candidates[i].path);
    // A missing, non-regular or non-UTF-8 file moves on to the next candidate.
    if (!text) continue;
    console_line(candidates[i].found_line);
    // A file that was read ends the search even when it does not parse.
    auto settings = parse_app_settings(*text);
    // The parse error text is not printed here; the caller reports the failure with its own
    // critical line.
    if (!settings) return std::nullopt;
    return std::move(settings.value());
  }
  console_error_line(SETTINGS_NOT_FOUND_LINE);
  return std::nullopt;
}

// The empty path makes the working-folder candidates relative, so they resolve against the current
// directory.
std::optional<AppSettings> load_app_settings() { return load_app_settings(current_executable_path(), {}); }

std::string debug_text(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // next_code_point advances at; start is kept so the original bytes of a printable character
    // can be copied unchanged.
    const std::uint32_t cp = next_code_point(text, at);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(cp)) {
      std::string digits;
      // The digits are prepended from the lowest nibble up, so U+200B gives "200b".
      for (std::uint32_t rest = cp; rest != 0; rest >>= 4) digits.insert(digits.begin(), hex[rest & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  out += "\"";
  return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(texts[i]);
  }
  return out + "]";
}

std::string debug_form(const AppSettings& s) {
  // Optional fields print as Some(...) or None, in declared field order.
  return "AppSettings { url: " + debug_text(s.url) + ", exename: " + debug_text(s.exename) +
         ", process_name: " + debug_optional_text(s.process_name) +
         ", exeargs: " + (s.exeargs ? "Some(" + debug_list(*s.exeargs) + ")" : std::string("None")) +
         ", update_url: " + debug_text(s.update_url) + ", create_system_tray: " + debug_flag(s.create_system_tray) +
         ", open_in_background: " + debug_flag(s.open_in_background) + " }";
}

}  // namespace kalo::launcher
