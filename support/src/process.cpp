#include "kalo/support/process.hpp"

#include <fcntl.h>

#include "kalo/support/unique_fd.hpp"
#include "spawn.hpp"

namespace kalo {

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, int pass_fd,
                      Session session) {
  // The child gets the signal defaults and none of our descriptors beyond the
  // standard streams: a browser that outlives us must not keep our listening
  // socket (and so the port) open, nor inherit our ignored SIGPIPE.
  spawning::SpawnSettings settings;
  if (session == Session::own) settings.new_session();
  // A descriptor that already is 3 is moved first: dup2 onto itself would keep
  // its close-on-exec flag.
  UniqueFd moved;
  if (pass_fd == 3) {
    moved.reset(::fcntl(pass_fd, F_DUPFD_CLOEXEC, 4));
    pass_fd = moved.get();
  }
  if (pass_fd >= 0) settings.dup(pass_fd, 3);
  settings.close_from(pass_fd >= 0 ? 4 : 3);
  const auto pid = settings.spawn(program, args);
  if (!pid) return fail(pid.error());
  spawning::reap_in_background(*pid);
  return success();
}

}  // namespace kalo
