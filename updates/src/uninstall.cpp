/*
 * Finds an installation under the data folder and removes it. find_installation picks the
 * installation whose helper/ or version bin/ holds the helper executable. When the executable is
 * in neither, it takes the single installation present. uninstall_application takes the install
 * lock, runs the current version's program with the uninstall argument, ends programs still
 * running, removes the desktop entry, then removes the whole tree. A failed lock, process end or
 * menu removal leaves the tree in place; a failed uninstall call does not.
 */
#include "kalo/updates/uninstall.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "kalo/support/child.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/desktop_entry.hpp"
#include "kalo/updates/layout.hpp"
#include "lifecycle_call.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUninstallArgument = "--uninstall";

// A real folder (never a link to one) holding versions/ with a version of
// this folder's name as id: what install makes, and nothing else is removed.
bool is_installation(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const std::string id = root.filename().string();
  // An unreadable versions/ ends the loop with ec set and gives false. One manifest whose id
  // equals the folder's name is enough, e.g. root ".../app" needs a version whose manifest id is
  // "app".
  for (auto it = fs::directory_iterator(root / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto manifest = read_manifest(it->path());
    if (manifest && manifest->id == id) return true;
  }
  return false;
}

// The root of the installation whose helper/ or version bin/ holds the
// executable, by the folders' names.
std::optional<fs::path> own_installation(const fs::path& executable) {
  std::error_code ec;
  // canonical resolves links, so a start through current/bin/ is judged by the real
  // versions/<v>/bin folder.
  const fs::path exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  const fs::path folder = exe.parent_path();
  // <root>/helper/<exe> gives <root>; <root>/versions/<v>/bin/<exe> gives <root>, three levels up.
  if (folder.filename() == "helper") return folder.parent_path();
  if (folder.filename() == "bin" && folder.parent_path().parent_path().filename() == "versions")
    return folder.parent_path().parent_path().parent_path();
  return std::nullopt;
}

// Calls the current version's program with the uninstall argument and waits
// for it, up to `limit`; what it says is shown only when it fails.
void call_uninstall(const fs::path& root, std::chrono::milliseconds limit) {
  auto layout = open_layout(root);
  if (!layout) {
    console_error_line("kalo-update-helper: no uninstall call: " + layout.error());
    return;
  }
  auto program = program_inside(layout->version_folder(layout->installed.version), layout->installed.exe);
  if (!program) {
    console_error_line("kalo-update-helper: no uninstall call: " + program.error());
    return;
  }
  Command command;
  command.program = program->string();
  // The program gets e.g. `--uninstall 0.2.0`, the form is_lifecycle_call accepts, so its start-up
  // step exits at once.
  command.args = {std::string(kUninstallArgument), layout->installed.version};
  // There is no input, and stderr is merged into the one pipe so the whole output can be shown on
  // failure.
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.merge_err_into_out = true;
  const std::string call = "kalo-update-helper: the uninstall call of version " + layout->installed.version;
  auto ran = detail::call_within(command, limit);
  if (!ran) {
    console_error_line(call + " failed: " + ran.error() + "; it is removed all the same");
  } else if (!ran->status) {
    console_error_line(call + " did not end within " + detail::limit_text(limit) +
                       " and was stopped; it is removed all the same" +
                       (ran->output.empty() ? std::string() : ". It said:\n" + ran->output));
  } else if (!ran->status->success()) {
    console_error_line(call + " ended with " + exit_code_text(*ran->status) + "; it is removed all the same. It said:\n" +
                       ran->output);
  }
}

}  // namespace

Result<fs::path> find_installation(const fs::path& data_home, const fs::path& helper_executable) {
  if (auto own = own_installation(helper_executable)) {
    // The name is looked up under data_home, not at the executable's own location.
    const fs::path root = data_home / own->filename();
    if (!is_installation(root))
      return fail("Nothing of " + own->filename().string() + " is installed in " + data_home.string());
    return root;
  }
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(data_home, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_installation(it->path())) found.push_back(it->path());
  if (found.empty()) return fail("No installation was found in " + data_home.string());
  // Sorting keeps the list of names in the message in a stable order.
  std::sort(found.begin(), found.end());
  if (found.size() > 1) {
    std::string names;
    for (const fs::path& root : found) names += (names.empty() ? "" : ", ") + root.filename().string();
    return fail("Several installations are in " + data_home.string() + " (" + names +
                "); run the update helper of the one to remove: <data folder>/<id>/helper/kalo-update-helper uninstall");
  }
  return found.front();
}

Status uninstall_application(const fs::path& root, const fs::path& data_home, const UninstallOptions& options) {
  if (!is_installation(root)) return fail(root.string() + " is not an installation");
  // Waits up to lock_wait; if another holder keeps the lock, uninstall fails before anything is
  // called or removed.
  auto lock = InstallLock::take(root, options.lock_wait);
  if (!lock) return fail(lock.error());
  // Read before removal so the final message can name the id and version; when it fails, only that
  // part is left out.
  const auto installed = open_layout(root);
  call_uninstall(root, options.call_limit);

  // The pids are gathered after the uninstall call has returned. If any cannot be ended, nothing
  // is removed.
  const std::vector<pid_t> running = running_lock_holders(root);
  if (auto ended = end_processes(running, options.end_wait); !ended)
    return fail(ended.error() + "; nothing was removed");
  for (const pid_t pid : running)
    console_line("Ended process " + std::to_string(pid) + ", a running program of " + root.string());

  std::vector<fs::path> removed;
  const Status menu = remove_desktop_entry(root, data_home, removed);
  for (const fs::path& path : removed) console_line("Removed " + path.string());
  // Entries removed before the failure are still listed above.
  if (!menu) return fail(menu.error() + "; " + root.string() + " is kept");

  // Success is judged by whether root still exists (lstat), not by the returned error, which only
  // adds detail to the message.
  const std::error_code left = remove_tree(root);
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0)
    return fail("Cannot remove all of " + root.string() + (left ? ": " + os_error_text(left.value()) : std::string()));
  console_line("Removed " + root.string() +
               (installed ? " (" + installed->installed.id + " " + installed->installed.version + ")" : std::string()));
  return success();
}

}  // namespace kalo::updates
