#include "processes.hpp"

#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "kalo/support/console.hpp"
#include "kalo/support/process.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::launcher {
namespace {

constexpr std::string_view DELETED_SUFFIX = " (deleted)";
constexpr std::string_view RESOURCES_FOLDER = "../Resources";
constexpr std::string_view BUNDLE_SUFFIX = ".app";

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The arguments of the process's command line (none for a kernel thread or a
// zombie).
std::vector<std::string> arguments_of(const std::filesystem::path& process_folder) {
  std::ifstream in(process_folder / "cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(std::move(argument));
  return arguments;
}

// The real uid from the process's status, or nothing.
std::optional<uid_t> real_uid_of(const std::filesystem::path& process_folder) {
  std::ifstream in(process_folder / "status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long uid = 0;
    if (fields >> uid) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string join(std::string_view a, std::string_view b) { return std::string(a) + "/" + std::string(b); }

// A pidfd pins the process: once it is open, a signal through it cannot reach
// a later process that reuses the number.
// (Called through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.)
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether this process's signal reaches the process at all (signal 0 sends
// nothing): an ordinary user's reaches only that user's own processes.
bool may_signal(int pidfd, pid_t pid) {
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
  return ::kill(pid, 0) == 0;
}

void send_kill(int pidfd, pid_t pid) {
  if (pidfd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  } else {
    (void)::kill(pid, SIGKILL);
  }
}

void start_program(const std::string& exename, const std::string& program, const std::vector<std::string>& args) {
  // A session of its own: a terminal's Ctrl+C reaches the launcher's process
  // group only, so only the launcher's own quit paths decide the program's fate.
  const Status started = spawn_detached(program, args, -1, Session::own);
  if (started) {
    console_line(std::string(STARTED_LINE) + exename);
  } else {
    console_error_line(std::string(START_FAILED_LINE) + exename + ": " + started.error());
  }
}

// The last piece of a path, or nothing when it ends in "/".
std::optional<std::string> file_name_of(std::string path) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

ProcessNames process_names_of(const std::filesystem::path& process_folder) {
  ProcessNames names;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink(process_folder / "exe", error);
  if (!error && !executable.empty()) {
    std::string name = executable.filename().string();
    // The link of a process whose file was replaced or removed carries a mark.
    if (name.ends_with(DELETED_SUFFIX)) name.resize(name.size() - DELETED_SUFFIX.size());
    if (!name.empty()) names.executable = std::move(name);
  }
  auto comm = read_first_line(process_folder / "comm");
  if (!comm || comm->empty()) return names;
  if (comm->size() < COMM_NAME_LIMIT) {
    names.comm = std::move(*comm);
    return names;
  }
  // A comm name of the full length may have been cut. The whole name is the
  // file name of the first argument that begins with it: the program itself,
  // or, for a script, the script after its interpreter.
  for (const auto& argument : arguments_of(process_folder)) {
    auto name = file_name_of(argument);
    if (name && name->starts_with(*comm)) {
      names.comm = std::move(*name);
      break;
    }
  }
  return names;
}

std::optional<std::string> matching_name(const ProcessNames& names, std::string_view target) {
  if (names.executable == target) return names.executable;
  if (names.comm == target) return names.comm;
  return std::nullopt;
}

KillScope current_kill_scope() {
  KillScope scope;
  scope.own_pid = ::getpid();
  scope.own_uid = ::getuid();
  scope.as_root = ::geteuid() == 0;
  return scope;
}

void kill_processes_by_name(const std::string& target, const KillScope& scope) {
  console_line(std::string(KILL_SCAN_LINE) + target);
  std::error_code error;
  // Stepped with an error code: processes come and go while the table is read.
  std::filesystem::directory_iterator entry_at(std::filesystem::path(std::string(PROCESS_TABLE)), error);
  for (; !error && entry_at != std::filesystem::directory_iterator(); entry_at.increment(error)) {
    const auto& entry = *entry_at;
    const std::string number = entry.path().filename().string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(number));
    if (pid == scope.own_pid) continue;
    // Opened before the name is read, so the name belongs to the process the
    // signal reaches.
    const UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd && errno == ESRCH) continue;  // ended meanwhile
    const auto name = matching_name(process_names_of(entry.path()), target);
    // Root's signal reaches every user's processes: root ends only its own.
    // Another user's process is never named, since the kill could not end it.
    const bool mine =
        name && (scope.as_root ? real_uid_of(entry.path()) == scope.own_uid : may_signal(pidfd.get(), pid));
    if (name && mine) {
      console_line(std::string(KILL_FOUND_LINE) + *name + std::string(KILL_FOUND_SUFFIX));
      send_kill(pidfd.get(), pid);
    }
  }
}

void kill_processes_by_name(const std::string& exename, const std::optional<std::string>& process_name) {
  kill_processes_by_name(process_name.value_or(exename), current_kill_scope());
}

bool is_app_bundle(std::string_view exename) { return exename.ends_with(BUNDLE_SUFFIX); }

std::vector<std::string> bundle_open_command(const std::string& bundle_path, bool in_background,
                                             const std::optional<std::vector<std::string>>& exeargs) {
  std::vector<std::string> command{"open"};
  if (in_background) command.emplace_back("-g");
  command.push_back(bundle_path);
  if (exeargs && !exeargs->empty()) {
    command.emplace_back("--args");
    command.insert(command.end(), exeargs->begin(), exeargs->end());
  }
  return command;
}

std::optional<std::vector<std::string>> platform_bundle_open_command(
    const std::string& bundle_path, bool in_background, const std::optional<std::vector<std::string>>& exeargs) {
#if defined(__APPLE__)
  return bundle_open_command(bundle_path, in_background, exeargs);
#else
  // Debian's `open` is another program altogether; nothing here opens bundles.
  (void)bundle_path;
  (void)in_background;
  (void)exeargs;
  return std::nullopt;
#endif
}

void launch_configured_process(const AppSettings& settings,
                               const std::optional<std::filesystem::path>& executable_folder) {
  const std::string& exename = settings.exename;
  console_line(std::string(START_LINE) + exename);

  if (is_app_bundle(exename)) {
    std::string bundle = exename;
    if (!exename.starts_with('/') && executable_folder) {
      const std::string candidate = join(join(executable_folder->string(), RESOURCES_FOLDER), exename);
      if (exists(candidate)) {
        bundle = candidate;
      } else {
        console_line(std::string(RESOURCE_NOT_FOUND_LINE) + candidate + std::string(RESOURCE_NOT_FOUND_SUFFIX));
      }
    }
    console_line(std::string(BUNDLE_LINE) + bundle);
    const auto command =
        platform_bundle_open_command(bundle, settings.open_in_background.value_or(false), settings.exeargs);
    if (!command) {
      console_error_line(std::string(START_FAILED_LINE) + exename + ": " + std::string(BUNDLE_UNSUPPORTED));
      return;
    }
    start_program(exename, command->front(), std::vector<std::string>(command->begin() + 1, command->end()));
    return;
  }

  std::string program = exename;
  if (!exename.starts_with('/') && executable_folder) {
    const std::string resources = join(executable_folder->string(), RESOURCES_FOLDER);
    for (const std::string& candidate : {join(join(resources, exename), exename), join(resources, exename)}) {
      if (is_regular_file(candidate)) {
        program = candidate;
        console_line(std::string(RESOURCES_BINARY_LINE) + candidate);
        break;
      }
    }
  }
  std::vector<std::string> args;
  if (settings.exeargs) {
    console_line(std::string(ARGUMENTS_LINE) + debug_list(*settings.exeargs));
    args = *settings.exeargs;
  }
  start_program(exename, program, args);
}

void launch_configured_process(const AppSettings& settings) {
  const auto executable = current_executable_path();
  std::optional<std::filesystem::path> folder;
  if (executable && executable->has_parent_path()) folder = executable->parent_path();
  launch_configured_process(settings, folder);
}

}  // namespace kalo::launcher
