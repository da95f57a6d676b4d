#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "kalo/support/console.hpp"
#include "kalo/support/unique_fd.hpp"
#include "kalo/updates/archive.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/housekeeping.hpp"
#include "kalo/updates/manager.hpp"
#include "kalo/updates/version.hpp"
#include "waiting_update.hpp"

namespace kalo::updates {

namespace fs = std::filesystem;

using detail::hand_over;
using detail::stalled_hand_over;
using detail::tried_in_this_run;
using detail::verify_newer;
using detail::verify_waiting;

namespace {

constexpr std::string_view kLifecycleArguments[] = {"--install", "--updated", "--obsolete", "--uninstall"};

}  // namespace

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.emplace_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool is_lifecycle_call(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return false;
  for (std::string_view name : kLifecycleArguments)
    if (arguments[0] == name) return shell::SemanticVersion::parse(arguments[1]).ok();
  return false;
}

namespace {

// This executable's version may not be what `current` names: after an apply
// that another process ran, through a `current` that was a folder, or started
// by the path of a version folder that is not current, whose run would check
// the feed against its own version. Replaces the process with the program that
// `current` names when that version is complete; returns when that is this one
// or cannot be started.
void run_current_version(const InstallLayout& own, const std::vector<std::string>& arguments) {
  auto now = open_layout(own.root);
  if (!now || (now->installed.version == own.installed.version && !own.in_current_folder)) return;
  const fs::path folder = now->version_folder(now->installed.version);
  if (auto complete = check_version_folder(folder, own.installed.id); !complete) {
    console_error_line("kalo update: cannot start version " + now->installed.version + ": " + complete.error());
    return;
  }
  auto program = program_inside(folder, now->installed.exe);
  if (!program) {
    console_error_line("kalo update: cannot start version " + now->installed.version + ": " + program.error());
    return;
  }
  if (now->installed.version != own.installed.version)
    console_error_line("kalo update: version " + own.installed.version + " is not the current one; starting version " +
                       now->installed.version);
  const Status started = exec_program(*program, arguments);
  console_error_line("kalo update: " + started.error());
}

// The waiting record's bytes; empty when there is none (or it is no regular
// file, which is never waited on).
std::string record_bytes(const InstallLayout& layout) {
  const UniqueFd fd(::open(layout.pending_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[4096];
    ssize_t n;
    while (text.size() < (1 << 20) && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Whether what held the lock while this start waited was a helper that took
// the waiting record to an end (applied, dropped, or kept after a fault of the
// disk): it starts the program itself. A record that still names an
// unanswered hand-over belongs to a helper that is gone without a start.
bool helper_restarts_program(const InstallLayout& layout, const std::string& before) {
  if (before.empty() || record_bytes(layout) == before) return false;
  auto now = read_waiting(layout);
  return !now || now->hand_overs.count == 0;
}

}  // namespace

void run_startup_step(const StartupOptions& options) {
  if (is_lifecycle_call(options.arguments)) {
    options.exit(0);
    return;
  }
  // While the process has one thread, as the transfer library asks; its TLS
  // set-up then is done before the first update check too. The helper's mark
  // is read and removed now too, before anything inherits the environment.
  prepare_transfers();
  if (const char* tried = std::getenv(kTriedUpdateVariable)) {
    tried_in_this_run() = tried;
    ::unsetenv(kTriedUpdateVariable);
  }
  if (const char* reason = std::getenv(kTriedReasonVariable)) {
    detail::tried_reason_in_this_run() = reason;
    ::unsetenv(kTriedReasonVariable);
  }
  auto layout = locate_layout(options.executable);
  if (!layout) return;
  // Read before the lock is tried: a change while this start waits for it
  // tells that an update was handed over and taken to its end meanwhile.
  const std::string record_before = record_bytes(*layout);
  std::optional<InstallLock> lock;
  bool applying_elsewhere = false;
  if (auto taken = InstallLock::take(layout->root, std::chrono::milliseconds(0), &applying_elsewhere))
    lock.emplace(std::move(*taken));
  if (applying_elsewhere) {
    console_error_line("kalo update: an update is being applied; waiting for it");
    if (auto taken = InstallLock::take(layout->root, options.apply_wait)) lock.emplace(std::move(*taken));
    // The old version never runs beside the new one: the helper starts the
    // program when its apply ends.
    if (!lock) {
      console_error_line("kalo update: the update is still being applied; its helper starts the program when it ends");
      options.exit(0);
      return;
    }
    if (helper_restarts_program(*layout, record_before)) {
      console_error_line("kalo update: the update helper has started the program; this start ends");
      options.exit(0);
      return;
    }
  }
  // Only the owner repairs or applies: files another user (root under sudo)
  // wrote there could not be replaced by the owner. The update check says so.
  const bool owner = check_owner(layout->root).ok();
  if (lock && owner) {
    std::error_code unread;  // the line names nothing then
    if (auto repaired = repair_current(layout->root, layout->installed.id); repaired && *repaired)
      console_error_line("kalo update: `current` named no complete version; it now names " +
                         fs::read_symlink(layout->current_link(), unread).string());
    remove_stray_records(*layout);
  }
  // When `current` names another version (after an apply elsewhere, or a start
  // by another version's path) that one runs; the lock closes with the exec.
  // Otherwise, as after an apply that died, this start goes on as any other.
  run_current_version(*layout, options.arguments);
  // An update that could not be applied is tried once per start by the user.
  if (!lock || !owner || layout->in_current_folder || !tried_in_this_run().empty()) return;
  std::error_code ec;
  if (!fs::exists(layout->pending_file(), ec)) return;
  auto waiting = read_waiting(*layout);
  if (!waiting || !verify_waiting(*layout, waiting->release)) {
    drop_waiting(*layout);
    return;
  }
  if (auto stalled = stalled_hand_over(*layout, *waiting)) {
    console_error_line("❌ kalo update: version " + waiting->release.version + " is given up: " + *stalled);
    (void)write_failed(*layout, waiting->release);
    drop_waiting(*layout);
    return;
  }
  if (!hand_over(*layout, *waiting, options.arguments, *lock)) {
    drop_waiting(*layout);
    return;
  }
  options.exit(0);
}

Status apply_pending_update(const InstallLayout& layout) {
  auto record = read_waiting(layout);
  auto waiting = record ? std::optional<ReleaseRecord>(record->release) : std::nullopt;
  if (!waiting) {
    drop_waiting(layout);
    return fail("No update is waiting");
  }
  if (auto s = verify_newer(layout, *waiting); !s) {
    drop_waiting(layout);
    return s;
  }
  make_room_for_apply(layout);
  // The archive is hashed again beside its extraction. One that no longer
  // matches was damaged here, after its download verified it: it is fetched
  // again, the release is not blamed.
  InstallFault fault = InstallFault::release;
  const FileDigest expected{waiting->size, waiting->sha256};
  Status result = install_version(layout.root, layout.packages() / waiting->file, layout.installed.id, waiting->version,
                                  &fault, &expected);
  if (result || fault != InstallFault::disk) drop_waiting(layout);
  if (!result && fault == InstallFault::release) (void)write_failed(layout, *waiting);
  if (!result && fault == InstallFault::disk) {
    // Kept for a later start, with an outcome: the hand-overs count again from none.
    record->hand_overs.count = 0;
    record->hand_overs.helper_started = false;
    ++record->hand_overs.kept;
    (void)write_waiting(layout, *record);
  }
  return result;
}

}  // namespace kalo::updates
