/*
 * Wraps a posix_spawn attribute object and file-action list that live as long as the
 * SpawnSettings. The constructor gives SIGPIPE its default action and clears the signal mask.
 * Callers then queue descriptor actions, which run in the order added, and may ask for a new
 * session. spawn() starts the child with our environment, and reap_in_background() waits for it on
 * a detached thread.
 */
#include "spawn.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "kalo/support/os_error.hpp"

extern char** environ;

namespace kalo::spawning {

SpawnSettings::SpawnSettings() {
  posix_spawnattr_init(&attributes_);
  posix_spawn_file_actions_init(&actions_);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  posix_spawnattr_setsigmask(&attributes_, &no_signals);
  // The sigdefault and sigmask sets only take effect while these flags are set.
  flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&attributes_, flags_);
}

SpawnSettings::~SpawnSettings() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

void SpawnSettings::open(int target, const char* path, int open_flags) {
  posix_spawn_file_actions_addopen(&actions_, target, path, open_flags, 0);
}

void SpawnSettings::dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

void SpawnSettings::close_from(int first) { posix_spawn_file_actions_addclosefrom_np(&actions_, first); }

void SpawnSettings::new_session() {
  // posix_spawnattr_setflags replaces the whole flag word, so flags_ keeps the earlier bits and
  // SETSID is ORed in.
  flags_ = static_cast<short>(flags_ | POSIX_SPAWN_SETSID);
  posix_spawnattr_setflags(&attributes_, flags_);
}

Result<pid_t> SpawnSettings::spawn(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp runs a program with a slash as it is, as execvp does.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
  // posix_spawnp reports failure through its return value, not errno, so rc itself is turned into
  // text.
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait; the detached thread ends once the child is
    // collected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kalo::spawning
