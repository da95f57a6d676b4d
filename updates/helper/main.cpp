// kalo-update-helper: applies a waiting update once the program is gone and
// starts the program again; also makes the first installation from an archive,
// with the application's menu entry when the release carries one, and removes
// an installation again.
//
//   kalo-update-helper apply <root> <pid> <working folder> -- <arguments…>
//   kalo-update-helper install [--force] <archive> [<data folder>]
//                              (--force: also a version older than the installed one)
//   kalo-update-helper uninstall [<data folder>]
//                              (the installation this helper belongs to, else the only one there)
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/desktop_entry.hpp"
#include "kalo/updates/housekeeping.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "kalo/updates/uninstall.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kalo;

// Each command's usage: its own error, and a line of --help.
constexpr std::string_view kApplyUsage = "kalo-update-helper apply <root> <pid> <working folder> -- <arguments…>";
constexpr std::string_view kInstallUsage = "kalo-update-helper install [--force] <archive> [<data folder>]";
constexpr std::string_view kUninstallUsage = "kalo-update-helper uninstall [<data folder>]";

std::string usage(std::string_view command) { return "usage: " + std::string(command); }

// Long enough for the program to flush and end; after that the update goes on
// regardless, since the running copy keeps its own files open.
constexpr int kWaitForExitMs = 60'000;

void wait_for_exit(pid_t pid) {
  const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return;  // already gone
  pollfd p{fd.get(), POLLIN, 0};
  while (::poll(&p, 1, kWaitForExitMs) < 0 && errno == EINTR) {
  }
}

// Starts the version that `current` names, only by a path that stays inside its
// folder. After a failed apply the program is told so, and does not try the
// same release again in its run.
int restart(const fs::path& root, const std::string& cwd, const std::vector<std::string>& arguments,
            const std::string& failed_version, const std::string& failed_reason) {
  auto layout = updates::open_layout(root);
  if (!layout) {
    console_error_line("kalo-update-helper: " + layout.error());
    return 1;
  }
  auto program = updates::program_inside(layout->version_folder(layout->installed.version), layout->installed.exe);
  if (!program) {
    console_error_line("kalo-update-helper: " + program.error());
    return 1;
  }
  if (!failed_version.empty()) {
    ::setenv(updates::kTriedUpdateVariable, failed_version.c_str(), 1);
    ::setenv(updates::kTriedReasonVariable, failed_reason.c_str(), 1);
  }
  if (::chdir(cwd.c_str()) != 0) console_error_line("kalo-update-helper: cannot enter " + cwd + ": " + last_os_error_text());
  const Status started = updates::exec_program(*program, arguments);
  console_error_line("kalo-update-helper: " + started.error());
  return 1;
}

// On the waiting record: this helper began, so a start after it is killed
// mid-apply may hand the update over again.
void mark_started(const updates::InstallLayout& layout, updates::WaitingRecord record) {
  record.hand_overs.helper_started = true;
  (void)updates::write_waiting(layout, record);
}

int apply(const std::vector<std::string>& args) {
  // apply <root> <pid> <cwd> -- <arguments…>
  if (args.size() < 4 || args[3] != "--") {
    console_error_line(usage(kApplyUsage));
    return 2;
  }
  // "<root>/" names the same installation; its id is the folder's name.
  fs::path root = fs::path(args[0]).lexically_normal();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  const pid_t pid = static_cast<pid_t>(std::strtol(args[1].c_str(), nullptr, 10));
  const std::string cwd = args[2];
  const std::vector<std::string> arguments(args.begin() + 4, args.end());
  // The program hands its lock on the installation over; a helper started
  // otherwise takes it. It is held until the program starts again.
  auto lock = updates::InstallLock::adopt(root);
  if (!lock) lock = updates::InstallLock::take(root, updates::kApplyWait);
  wait_for_exit(pid);
  const auto started = std::chrono::steady_clock::now();
  const std::string id = root.filename().string();
  // Another user's helper (root under sudo) would leave files the owner cannot replace.
  if (auto owner = updates::check_owner(root); lock && !owner) lock = fail(owner.error());
  if (lock) {
    std::error_code unread;  // the line names nothing then
    if (auto repaired = updates::repair_current(root, id); repaired && *repaired)
      console_error_line("kalo-update-helper: `current` named no complete version; it now names " +
                         fs::read_symlink(root / "current", unread).string());
  }
  auto layout = updates::open_layout(root);
  if (!layout) {
    console_error_line("kalo-update-helper: " + layout.error());
    return 1;
  }
  std::string failed_version, failed_reason;
  if (!lock) {
    console_error_line("kalo-update-helper: the update was not applied: " + lock.error());
  } else if (auto waiting = updates::read_waiting(*layout); !waiting) {
    updates::drop_waiting(*layout);  // applied already by the helper that held the lock before
  } else {
    mark_started(*layout, *waiting);
    if (auto s = updates::apply_pending_update(*layout); !s) {
      failed_version = waiting->release.version;
      failed_reason = s.error();
      console_error_line("kalo-update-helper: the update was not applied: " + s.error());
    } else {
      // The time of the verify, extract and swap, so a maker can see what an update costs the user.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      console_line("kalo-update-helper: update applied in " + std::to_string(ms.count()) + " ms");
      // The new version is current: the one before it stays as the fallback,
      // older ones go (a folder that will not go is tried at the next apply).
      updates::remove_obsolete_versions(root, id);
    }
  }
  return restart(root, cwd, arguments, failed_version, failed_reason);
}

int install(std::vector<std::string> args) {
  const auto force = std::find(args.begin(), args.end(), "--force");
  const bool allow_older = force != args.end();
  if (allow_older) args.erase(force);
  if (args.empty() || args.size() > 2) {
    console_error_line(usage(kInstallUsage));
    return 2;
  }
  auto data_home = args.size() == 2 ? kalo::Result<fs::path>(fs::path(args[1])) : updates::user_data_home();
  if (!data_home) {
    console_error_line("kalo-update-helper: " + data_home.error());
    return 1;
  }
  auto layout = updates::install_application(args[0], *data_home, allow_older);
  if (!layout) {
    console_error_line("kalo-update-helper: " + layout.error());
    return 1;
  }
  console_line(updates::installed_text(*layout));
  return 0;
}

int uninstall(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    console_error_line(usage(kUninstallUsage));
    return 2;
  }
  auto data_home = args.size() == 1 ? kalo::Result<fs::path>(fs::path(args[0])) : updates::user_data_home();
  if (data_home && data_home->empty()) data_home = fail("The data folder is empty; name the folder to remove from");
  std::error_code ec;
  // By its absolute path, as install wrote it.
  if (data_home) data_home = fs::absolute(*data_home, ec).lexically_normal();
  if (!data_home || ec) {
    console_error_line("kalo-update-helper: " + (data_home ? ec.message() : data_home.error()));
    return 1;
  }
  auto root = updates::find_installation(*data_home, std::string(updates::kOwnExecutable));
  if (!root) {
    console_error_line("kalo-update-helper: " + root.error());
    return 1;
  }
  if (auto removed = updates::uninstall_application(*root, *data_home); !removed) {
    console_error_line("kalo-update-helper: " + removed.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::string all = usage(kApplyUsage);
    for (std::string_view command : {kInstallUsage, kUninstallUsage}) all += "\n       " + std::string(command);
    console_line(all);
    return 0;
  }
  if (!args.empty() && args[0] == "apply") return apply({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "install") return install({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "uninstall") return uninstall({args.begin() + 1, args.end()});
  console_error_line("usage: kalo-update-helper apply|install|uninstall …");
  return 2;
}
