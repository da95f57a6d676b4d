// The logging plug-in: the shell's own log records and those of GLib, GTK and
// WebKit, one line each, "[date][time][target][LEVEL] message" in UTC, to
// standard output and to "<product name>.log" in the application's log folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kalo/shell/plugin.hpp"
#include "kalo/support/result.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::shell {

enum class LogLevel { error, warn, info, debug, trace };

// A log file that holds more than this many bytes when the plug-in starts is
// deleted and begun anew; during a run it grows without a limit.
inline constexpr std::uintmax_t kLogRestartSize = 40'000;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);

// One record as a line, without the line feed.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message);

// Linux: "$XDG_DATA_HOME/<identifier>/logs", with XDG's default "~/.local/share"
// when the variable is unset, empty or not an absolute path.
std::filesystem::path log_folder(std::string_view identifier);

// Opens "<folder>/<file_name>" for appending, creating the folder when missing;
// a file larger than `restart_size` is deleted first. Yields the descriptor.
Result<UniqueFd> open_log_file(const std::filesystem::path& folder, std::string_view file_name,
                          std::uintmax_t restart_size = kLogRestartSize);

// A record of the shell's own (or of a program's module). Without the logging
// plug-in set up it goes nowhere and the result is false.
bool log(LogLevel level, std::string_view target, std::string_view message);

struct LoggingSettings {};  // the defaults: no level filter, standard output and the log file

class LoggingPlugin : public Plugin {
 public:
  explicit LoggingPlugin(LoggingSettings settings = {}) : settings_(settings) {}
  std::string_view name() const override { return "log"; }
  Status setup(App& app) override;

 private:
  LoggingSettings settings_;
};

}  // namespace kalo::shell
