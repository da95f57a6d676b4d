/*
 * Checks a waiting release against its archive and the installed version, and keeps per-process
 * notes of a release already tried. It also hands the waiting update over to a helper process.
 * hand_over first records the attempt in the waiting record, then spawns a helper with the lock's
 * descriptor. On a later start, stalled_hand_over reads those counts back to decide whether to
 * give up. Both compare the `current` link's target to tell whether a hand-over made progress.
 */
#include "waiting_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "kalo/support/process.hpp"
#include "kalo/updates/crypto.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates::detail {

namespace fs = std::filesystem;

bool same_release(const ReleaseRecord& a, const ReleaseRecord& b) {
  return a.version == b.version && a.file == b.file && a.size == b.size && a.sha256 == b.sha256;
}

Status verify_newer(const InstallLayout& layout, const ReleaseRecord& release) {
  auto waiting = shell::SemanticVersion::parse(release.version);
  auto installed = shell::SemanticVersion::parse(layout.installed.version);
  if (!waiting || !installed || compare_versions(*waiting, *installed) <= 0)
    return fail("The downloaded update is not newer than version " + layout.installed.version);
  return success();
}

Status verify_waiting(const InstallLayout& layout, const ReleaseRecord& release) {
  auto digest = digest_file(layout.packages() / release.file);
  if (!digest) return fail("The downloaded update is missing");
  // Size and hash are checked before the version, so a damaged archive is reported as damaged.
  if (digest->size != release.size || digest->sha256 != release.sha256)
    return fail("The downloaded update does not match its size and SHA-256");
  return verify_newer(layout, release);
}

std::string& tried_in_this_run() {
  // A function-local static holds one value per process; the start-up step sets it from the
  // environment.
  static std::string version;
  return version;
}

std::string& tried_reason_in_this_run() {
  static std::string reason;
  return reason;
}

namespace {

std::string current_target(const InstallLayout& layout) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(layout.current_link(), ec);
  // A missing or unreadable link gives the empty string, which is compared like any other target.
  return ec ? std::string() : target.string();
}

// A helper file that can be started at all: a regular, non-empty executable.
bool looks_startable(const fs::path& path) {
  struct stat st {};
  // stat follows links, and only the owner's execute bit is checked.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

std::optional<std::string> stalled_hand_over(const InstallLayout& layout, const WaitingRecord& record) {
  const HandOvers& h = record.hand_overs;
  // A record never handed over, or last handed over while `current` named something else, is not
  // stalled. E.g. with the same target and helper_started true, count 2 goes on and count 3 is
  // given up.
  if (h.count == 0 || h.current != current_target(layout)) return std::nullopt;
  if (!h.helper_started) return "its update helper ended before it began";
  if (h.count >= kHandOverLimit)
    return "its update helper ended " + std::to_string(h.count) + " times without applying it";
  return std::nullopt;
}

Status hand_over(const InstallLayout& layout, const WaitingRecord& record, const std::vector<std::string>& arguments,
                 const InstallLock& lock) {
  const fs::path own_folder = layout.version_folder(layout.installed.version);
  auto own = program_inside(own_folder, std::string(kVersionHelperPath));
  std::vector<fs::path> helpers;
  // helper/'s copy is tried when there is no own copy, or when install_helper succeeded in making
  // it match. If install_helper fails, only the own copy is used.
  if (!own || install_helper(layout.root, own_folder)) {
    if (looks_startable(layout.helper())) helpers.push_back(layout.helper());
  }
  // The own copy comes last, as the fallback after helper/.
  if (own) helpers.push_back(*own);
  if (helpers.empty()) return fail("The update helper is missing: " + layout.helper().string());

  // Noted first: a helper that dies at once must not make the next start hand over again.
  WaitingRecord noted = record;
  const std::string current = current_target(layout);
  // A different `current` restarts the count, so only attempts without progress add up to
  // kHandOverLimit.
  if (noted.hand_overs.current != current) noted.hand_overs.count = 0;
  ++noted.hand_overs.count;
  noted.hand_overs.helper_started = false;
  noted.hand_overs.current = current;
  (void)write_waiting(layout, noted);

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The helper gets apply, the root, this pid and the working folder ("/" when it cannot be read),
  // then "--" and the program's own arguments.
  std::vector<std::string> args{"apply", layout.root.string(), std::to_string(::getpid()), ec ? "/" : cwd.string(),
                                "--"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::string error;
  for (const fs::path& helper : helpers) {
    // Each helper gets the lock's descriptor. The first one that spawns ends the loop, and only
    // the first error is kept for the message.
    auto s = spawn_detached(helper.string(), args, lock.fd());
    if (s) return success();
    if (error.empty()) error = s.error();
  }
  return fail("Cannot start the update helper: " + error);
}

}  // namespace kalo::updates::detail
