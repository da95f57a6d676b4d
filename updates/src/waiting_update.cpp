#include "waiting_update.hpp"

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
  if (digest->size != release.size || digest->sha256 != release.sha256)
    return fail("The downloaded update does not match its size and SHA-256");
  return verify_newer(layout, release);
}

std::string& tried_in_this_run() {
  static std::string version;
  return version;
}

Status start_helper(const InstallLayout& layout, const std::vector<std::string>& arguments, const InstallLock& lock) {
  std::error_code ec;
  const fs::path helper = layout.helper();
  if (!fs::is_regular_file(helper, ec)) return fail("The update helper is missing: " + helper.string());
  const fs::path cwd = fs::current_path(ec);
  std::vector<std::string> args{"apply", layout.root.string(), std::to_string(::getpid()), ec ? "/" : cwd.string(),
                                "--"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  if (auto s = spawn_detached(helper.string(), args, lock.fd()); !s)
    return fail("Cannot start the update helper: " + s.error());
  return success();
}

}  // namespace kalo::updates::detail
