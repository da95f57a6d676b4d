#include "kalo/support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <csignal>
#include <cerrno>
#include <thread>

#include "kalo/support/os_error.hpp"

extern char** environ;

namespace kalo {

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, int pass_fd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child gets the signal defaults and none of our descriptors beyond the
  // standard streams: a browser that outlives us must not keep our listening
  // socket (and so the port) open, nor inherit our ignored SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor that already is 3 is moved first: dup2 onto itself would keep
  // its close-on-exec flag.
  int moved = -1;
  if (pass_fd == 3) pass_fd = moved = ::fcntl(pass_fd, F_DUPFD_CLOEXEC, 4);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, pass_fd >= 0 ? 4 : 3);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (moved >= 0) ::close(moved);
  if (rc != 0) return fail(os_error_text(rc));

  // Collect the exit status so the child does not stay behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return success();
}

}  // namespace kalo
