/*
 * Formats log records as one line each and writes them to the console and, once
 * LoggingPlugin::setup has run, appends them to a file in the user's data folder; GLib's own
 * messages are routed the same way. A single process-wide LogSink holds the active flag and the
 * file descriptor under its mutex. log() drops records and returns false until setup marks the
 * sink active; setup opens the file, activates the sink, then installs the GLib writer.
 */
#include "kalo/shell/logging.hpp"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "kalo/shell/app.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"

namespace kalo::shell {
namespace {

// Where records go once the plug-in is set up. One per process: GLib takes
// exactly one writer function.
struct LogSink {
  std::mutex mutex;
  bool active = false;
  UniqueFd file;
};

LogSink& sink() {
  static LogSink* instance = new LogSink;  // never destroyed: records may arrive during exit
  return *instance;
}

void write_record(std::string_view target, LogLevel level, std::string_view message) {
  LogSink& s = sink();
  const std::string line = format_log_line(std::chrono::system_clock::now(), target, level, message);
  kalo::console_line(line);
  // Only the file write is under the lock; the console line is written before it.
  std::lock_guard lock(s.mutex);
  if (!s.file) return;
  // A log file that cannot be written to is not reported: the line reached the console.
  (void)kalo::write_all(s.file.get(), line + '\n');
}

LogLevel level_of(GLogLevelFlags flags) {
  // Critical messages count as errors; debug and any other flag count as debug.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::error;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::info;
  return LogLevel::debug;
}

// Takes the domain and message fields; a negative length means a nul-terminated value. Every
// record is reported handled, so GLib treats it as written.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(value) : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  write_record(domain, level_of(flags), message);
  return G_LOG_WRITER_HANDLED;
}

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  // HOME is used only when absolute; otherwise the password database, and / when that fails too.
  if (home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  // Time is in UTC; e.g. target t, level warn and message m give [date][time][t][WARN] m.
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
  std::string line = stamp;
  line.append("[").append(target).append("][").append(level_name(level)).append("] ").append(message);
  return line;
}

std::filesystem::path log_folder(std::string_view identifier) {
  std::filesystem::path data_home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored; e.g. identifier id with HOME /home/u gives
  // /home/u/.local/share/id/logs.
  if (xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else {
    data_home = home_folder() / ".local" / "share";
  }
  return data_home / std::string(identifier) / "logs";
}

Result<UniqueFd> open_log_file(const std::filesystem::path& folder, std::string_view file_name, std::uintmax_t restart_size) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("cannot create the log folder " + kalo::quoted(folder.string()) + ": " + error.message());
  const std::filesystem::path path = folder / std::string(file_name);
  struct stat status {};
  // A file larger than restart_size is deleted so the log starts again; one of exactly that size
  // is kept, and a missing file is simply created.
  if (::stat(path.c_str(), &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > restart_size) {
    ::unlink(path.c_str());
  }
  // Writes always go to the end of the file, and the descriptor is closed in programs this process
  // execs.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return fail("cannot open the log file " + kalo::quoted(path.string()) + ": " + kalo::last_os_error_text());
  return fd;
}

bool log(LogLevel level, std::string_view target, std::string_view message) {
  LogSink& s = sink();
  {
    std::lock_guard lock(s.mutex);
    // Before setup every record is dropped, console included, and the caller is told so with
    // false.
    if (!s.active) return false;
  }
  write_record(target, level, message);
  return true;
}

Status LoggingPlugin::setup(App& app) {
  const ShellConfiguration& config = app.context().configuration;
  // The file is named after product_name, or after the package name when none is set.
  const std::string product = config.product_name.value_or(std::string(app.context().package.name));
  auto file = open_log_file(log_folder(config.identifier), product + ".log");
  LogSink& s = sink();
  {
    std::lock_guard lock(s.mutex);
    // The file was opened before the lock; on a second setup that descriptor is dropped, the first
    // one stays, and the GLib writer is not set again.
    if (s.active) return success();
    s.active = true;
    if (file) s.file = std::move(*file);
  }
  // A log file we cannot write costs only the file; the records still reach
  // standard output.
  if (!file) kalo::console_error_line(file.error());
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
  return success();
}

}  // namespace kalo::shell
