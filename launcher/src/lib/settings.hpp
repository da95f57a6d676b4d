// The launcher's settings: the record `AppSettings`, its two JSON forms in
// "appsettings.json", the search for that file and the record's one-line debug
// form for the console.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::launcher {

inline constexpr std::string_view SETTINGS_FILE_NAME = "appsettings.json";
inline constexpr std::string_view SETTINGS_SEARCH_LINE = "📂 Attempting to load appsettings.json...";
inline constexpr std::string_view SETTINGS_CHECKING_LINE = "📂 Checking executable-relative path: ";
inline constexpr std::string_view SETTINGS_FROM_RESOURCES_LINE = "✅ Loaded appsettings.json from Resources directory.";
inline constexpr std::string_view SETTINGS_FROM_CURRENT_LINE = "✅ Loaded appsettings.json from current directory.";
inline constexpr std::string_view SETTINGS_FROM_PARENT_LINE = "✅ Loaded appsettings.json from parent directory.";
inline constexpr std::string_view SETTINGS_NOT_FOUND_LINE = "⚠️ Failed to find appsettings.json in any expected location.";
inline constexpr std::string_view SETTINGS_CRITICAL_LINE =
    "❌ CRITICAL ERROR: Failed to load appsettings.json. Make sure it exists in the working directory.";
inline constexpr std::string_view SETTINGS_FATAL_MESSAGE = "Failed to load appsettings.json";
inline constexpr std::string_view SETTINGS_LOADED_LINE = "✅ Settings loaded successfully: ";

// Fields in their declared order: the array form and the debug form follow it.
// Plain values: a copy is a full, independent deep copy.
struct AppSettings {
  std::string url;
  std::string exename;
  std::optional<std::string> process_name;
  std::optional<std::vector<std::string>> exeargs;
  std::string update_url;
  std::optional<bool> create_system_tray;  // absent counts as true
  std::optional<bool> open_in_background;  // absent counts as false

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The file's text in the object form or the array form of exactly seven values;
// null stands for an absent optional field. The failure's text is for tests only.
Result<AppSettings> parse_app_settings(std::string_view text);

// The search: the bundle's Resources folder beside the executable, then the
// working folder, then its parent. The first file read ends it, parsed or not.
std::optional<AppSettings> load_app_settings();
// The same with the executable's path (nothing: unknown) and the folder that
// relative candidates are taken from (empty: the working folder).
std::optional<AppSettings> load_app_settings(const std::optional<std::filesystem::path>& executable,
                                             const std::filesystem::path& working_folder);

// The running executable as the system reports it, or nothing.
std::optional<std::filesystem::path> current_executable_path();

// `AppSettings { url: "u", ..., open_in_background: None }`
std::string debug_form(const AppSettings& settings);
// A text as it appears in the debug form: quoted, with escapes.
std::string debug_text(std::string_view text);
// `["a", "b"]`
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace kalo::launcher
