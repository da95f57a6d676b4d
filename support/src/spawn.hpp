// What every child that the support library starts has in common: the signal
// defaults (no ignored SIGPIPE, no blocked signal), file actions on the
// standard streams, none of our other descriptors, posix_spawnp with the
// argument vector built from the program and its arguments, and a reaper for
// a child nobody waits for. Internal to the library.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::spawning {

class SpawnSettings {
 public:
  SpawnSettings();
  ~SpawnSettings();
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  void open(int target, const char* path, int open_flags);
  void dup(int from, int to);
  // Closes every descriptor from `first` on in the child.
  void close_from(int first);
  // The child leads a session (and so a process group) of its own: signals a
  // terminal sends to our group, such as Ctrl+C's SIGINT, never reach it.
  void new_session();

  // Starts `program` (run as it is when it holds a slash, else looked up on
  // PATH); fails with the system's error text.
  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) const;

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
  short flags_ = 0;
};

// Collects the child's exit status on a thread of its own, so it never stays
// behind as a zombie.
void reap_in_background(pid_t pid);

}  // namespace kalo::spawning
