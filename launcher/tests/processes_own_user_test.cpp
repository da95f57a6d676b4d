// The kill at start-up and at Quit run as an ordinary user: only that user's
// own processes of the name are named and killed, never another user's
// (root's or a third user's), whose kill could only fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "../../support/tests/patience.hpp"
#include "../../support/tests/run_command.hpp"
#include "processes.hpp"
#include "kalo/test/temp_dir.hpp"

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* KILL_MODE = "KALO_OWN_USER_KILL_TARGET";
constexpr uid_t USER = 65534;
constexpr uid_t THIRD_USER = 65533;

// A copy of this program started with KILL_MODE set kills by that name and ends.
[[maybe_unused]] const bool kill_mode_ran = [] {
  const char* target = std::getenv(KILL_MODE);
  if (target == nullptr) return false;
  kill_processes_by_name("unused-exename", std::optional<std::string>(target));
  std::_Exit(0);
}();

class Folder : public kalo::test::TempDir {
 public:
  // The other users run their programs from here.
  Folder() : TempDir("kalo-own-user") { ::chmod(path().c_str(), 0755); }
};

// A copy of sleep running as `uid`; killed and reaped at the end at the latest.
class Sleeper {
 public:
  Sleeper(const fs::path& program, uid_t uid) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(5);
      ::execl(program.c_str(), program.c_str(), "60", nullptr);
      ::_exit(127);
    }
  }
  ~Sleeper() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_started(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + kalo::test::patient(10s);
    for (std::error_code e; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", e).filename() == name) return true;
    return false;
  }
  // The signal that ended it once it has ended within the limit, 0 when it still runs.
  int ended_by(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(KillProcessesByName, AsAnOrdinaryUserNamesAndKillsOnlyThatUsersOwnProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes of several users";
  Folder folder;
  std::random_device seed;
  const std::string name = "kalo-own-" + std::to_string(seed() % 1000000);
  fs::copy_file("/bin/sleep", folder.path() / name);
  fs::permissions(folder.path() / name, fs::perms(0755));
  const fs::path killer = folder.path() / "killer";
  fs::copy_file("/proc/self/exe", killer);
  fs::permissions(killer, fs::perms(0755));

  Sleeper own(folder.path() / name, USER);
  Sleeper roots(folder.path() / name, 0);
  Sleeper third(folder.path() / name, THIRD_USER);
  for (Sleeper* s : {&own, &roots, &third}) ASSERT_TRUE(s->wait_started(name));

  const std::string id = std::to_string(USER);
  const auto run = kalo::test::run_command({"/usr/bin/env", std::string(KILL_MODE) + "=" + name, "/usr/bin/setpriv",
                                            "--reuid=" + id, "--regid=" + id, "--clear-groups", killer.string()},
                                           true);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "💀 Scanning processes to kill: " + name + "\n💀 Found process " + name + ". Killing...\n");
  EXPECT_EQ(own.ended_by(kalo::test::patient(10s)), SIGKILL);
  EXPECT_EQ(roots.ended_by(200ms), 0) << "root's process runs on";
  EXPECT_EQ(third.ended_by(0ms), 0) << "a third user's process runs on";
}

}  // namespace
}  // namespace kalo::launcher
