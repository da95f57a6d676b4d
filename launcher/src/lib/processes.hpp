// The configured program: ending running copies of it by name, and starting it
// once (a plain executable, looked for first in the bundle's Resources folder).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace kalo::launcher {

inline constexpr std::string_view KILL_SCAN_LINE = "💀 Scanning processes to kill: ";
inline constexpr std::string_view KILL_FOUND_LINE = "💀 Found process ";
inline constexpr std::string_view KILL_FOUND_SUFFIX = ". Killing...";
inline constexpr std::string_view START_LINE = "🚀 Starting process: ";
inline constexpr std::string_view RESOURCE_NOT_FOUND_LINE = "⚠️ Resource path not found: ";
inline constexpr std::string_view RESOURCE_NOT_FOUND_SUFFIX = ". Falling back to CWD.";
inline constexpr std::string_view BUNDLE_LINE = "🍎 Detected .app bundle. Resolving path: ";
inline constexpr std::string_view RESOURCES_BINARY_LINE = "🍎 Detected binary in Resources: ";
inline constexpr std::string_view ARGUMENTS_LINE = "📝 With arguments: ";
inline constexpr std::string_view STARTED_LINE = "✅ Successfully started ";
inline constexpr std::string_view START_FAILED_LINE = "❌ Failed to start ";
inline constexpr std::string_view BUNDLE_UNSUPPORTED =
    "application bundles (.app) are opened only on macOS; on this system exename must name an executable";
inline constexpr std::string_view PROCESS_TABLE = "/proc";
// The kernel keeps at most this many bytes of a process's name in comm.
inline constexpr std::size_t COMM_NAME_LIMIT = 15;

// Sends SIGKILL to every running process named `process_name`, or `exename`
// when that is absent (by its executable's or its process name, so a script
// is found as well as a binary). Never the launcher's own process, and only
// processes of the launcher's own user (run as root, root's; else those its
// signal reaches).
void kill_processes_by_name(const std::string& exename, const std::optional<std::string>& process_name);

struct KillScope {
  pid_t own_pid = 0;
  uid_t own_uid = 0;
  bool as_root = false;  // limit the kills to own_uid; otherwise to the processes the signal reaches
};
KillScope current_kill_scope();
void kill_processes_by_name(const std::string& target, const KillScope& scope);

// The names a process is known by. `executable`: the file name of its
// executable. `comm`: the kernel's process name, which for a script is the
// script's file name while the executable is its interpreter's; a comm of
// COMM_NAME_LIMIT bytes may have been cut, and then stands for the file name of
// the first command-line argument that begins with it, or for nothing.
struct ProcessNames {
  std::optional<std::string> executable;
  std::optional<std::string> comm;
};
ProcessNames process_names_of(const std::filesystem::path& process_folder);
// The name that equals `target` exactly (same length, same bytes), the
// executable's first; nothing when neither does.
std::optional<std::string> matching_name(const ProcessNames& names, std::string_view target);

// Starts the configured program once and lets go of it; every outcome is a
// console line.
void launch_configured_process(const AppSettings& settings);
// The same with the folder of the launcher's executable (nothing: unknown).
void launch_configured_process(const AppSettings& settings, const std::optional<std::filesystem::path>& executable_folder);

// True when `exename` names an application bundle (ends with ".app").
bool is_app_bundle(std::string_view exename);
// The macOS command that opens a bundle: `open` ["-g"] <bundle> ["--args" args...].
std::vector<std::string> bundle_open_command(const std::string& bundle_path, bool in_background,
                                             const std::optional<std::vector<std::string>>& exeargs);
// The command that opens a bundle on this system, or nothing where bundles
// cannot be opened (everywhere but macOS).
std::optional<std::vector<std::string>> platform_bundle_open_command(const std::string& bundle_path, bool in_background,
                                                                     const std::optional<std::vector<std::string>>& exeargs);

}  // namespace kalo::launcher
