// One running program per installation and user: its running lock, the update
// helper's restart that must never meet the old process's lock, and a start by
// an older version's path that runs the current version instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "../../support/tests/patience.hpp"
#include "kalo/updates/manager.hpp"
#include "kalo/updates/running_lock.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Claims the running lock in a child of its own and reports the claim through
// the exit status; with `hold`, keeps it until killed and reports it at once.
class Claimant {
 public:
  // Forks a child that claims the running lock for `root` and sends the result back as one
  // character on a pipe. The constructor returns only once that character is read, so `claim()` is
  // settled and, with `hold`, the lock is already held by a live process when the caller goes on.
  Claimant(const fs::path& root, bool hold) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The claim travels as the character '0' plus the enum's integer value and is decoded on the
      // other side by subtracting '0'.
      const char claim = static_cast<char>('0' + static_cast<int>(claim_running(root)));
      // A failed write ends the child with status 3, so the parent's read sees end of file instead
      // of waiting for a byte.
      if (::write(fds[1], &claim, 1) != 1) ::_exit(3);
      // With `hold` the child sleeps until it is killed, so its lock stays taken for as long as
      // the Claimant lives.
      if (hold)
        for (;;) ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its own write end first, so this read waits for the child's claim and
    // cannot block forever once the child has gone.
    char claim = 0;
    EXPECT_EQ(::read(fds[0], &claim, 1), 1);
    ::close(fds[0]);
    claim_ = static_cast<RunClaim>(claim - '0');
  }
  // No claimant outlives its object: a held lock is released when the object goes out of scope,
  // even after a failed expectation.
  ~Claimant() { end(); }
  void end() {
    // `pid_` is set to -1 once the child is reaped, so a second `end()` and the destructor both
    // return here. A child that has already exited is still collected by the `waitpid` that
    // follows.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }
  RunClaim claim() const { return claim_; }

 private:
  pid_t pid_ = -1;
  // Stays `unavailable` only if no claim was read from the child.
  RunClaim claim_ = RunClaim::unavailable;
};

// One program holds the lock per installation, a second claim in the same root is refused, another
// root is independent, and killing the holder frees the lock with no cleanup step.
TEST(RunningLock, OneHolderPerInstallationUntilItEnds) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  const fs::path root = installed.layout.root;
  Claimant first(root, true);
  EXPECT_EQ(first.claim(), RunClaim::first);
  // A temporary with `hold` false has exited by the time its destructor kills and reaps it.
  EXPECT_EQ(Claimant(root, false).claim(), RunClaim::another_runs);
  TempDir elsewhere;
  auto other = test::install_app(elsewhere.path(), "0.1.0", "#!/bin/sh\n");
  EXPECT_EQ(Claimant(other.layout.root, false).claim(), RunClaim::first) << "another installation";
  first.end();
  EXPECT_EQ(Claimant(root, false).claim(), RunClaim::first) << "the lock ends with its process";
}

TEST(RunningLock, AFolderALinkOrAFifoInTheLockFilesPlaceIsMovedAsideUnfollowedAndTheRuleHolds) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& dir)> arrange;
    fs::file_type aside;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& lock, const fs::path&) { test::write_text(lock / "inside", "kept"); },
       fs::file_type::directory},
      {"a link to a file that is not there",
       [](const fs::path& lock, const fs::path& dir) { fs::create_symlink(dir / "elsewhere.lock", lock); },
       fs::file_type::symlink},
      {"a link to another file",
       [](const fs::path& lock, const fs::path& dir) {
         // The link's target exists and is empty, so the check at the end can show it was neither
         // written nor removed.
         test::write_text(dir / "elsewhere.lock", "");
         fs::create_symlink(dir / "elsewhere.lock", lock);
       },
       fs::file_type::symlink},
      {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
       fs::file_type::fifo},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
    const fs::path root = installed.layout.root;
    const fs::path lock = running_lock_file(root, ::getuid());
    c.arrange(lock, dir.path());
    // Taken before any claim, so the later check shows the claims neither created nor deleted the
    // link's target.
    const bool target_there = fs::exists(dir.path() / "elsewhere.lock");
    Claimant first(root, true);
    EXPECT_EQ(first.claim(), RunClaim::first) << c.what;
    EXPECT_EQ(Claimant(root, false).claim(), RunClaim::another_runs) << c.what << ": one program runs";
    // `symlink_status` does not follow links, so this shows a real file now sits at the lock path
    // and not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << c.what;
    // What was there is kept beside it as it was; a link's target is untouched.
    std::vector<fs::path> aside;
    // Moved-aside entries keep the lock's name with an ".aside-" suffix. Exactly one is expected,
    // because only the first claim has something to move.
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().filename().string().starts_with(lock.filename().string() + ".aside-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(fs::symlink_status(aside.front()).type(), c.aside) << c.what;
    if (c.aside == fs::file_type::directory) {
      EXPECT_EQ(test::read_text(aside.front() / "inside"), "kept");
    }
    EXPECT_EQ(fs::exists(dir.path() / "elsewhere.lock"), target_there) << c.what;
    if (target_there) {
      EXPECT_EQ(test::read_text(dir.path() / "elsewhere.lock"), "") << c.what;
    }
    first.end();
    EXPECT_EQ(Claimant(root, false).claim(), RunClaim::first) << c.what << ": the lock ends with its process";
  }
}

// The new version's program tests the lock with `flock -n` and writes its verdict to a temporary
// file that it then renames. The polling loop therefore never reads a half-written marker.
TEST(RunningLock, TheHelpersRestartOfTheNewVersionIsNeverRefusedByTheOldProcess) {
  TempDir dir;
  const fs::path marker = dir.path() / "restarted";
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n", KALO_UPDATE_HELPER);
  const fs::path root = installed.layout.root;
  // The new version takes the lock as a program does at its start.
  const std::string program = "#!/bin/sh\nif flock -n '" + running_lock_file(root, ::getuid()).string() +
                              "' true; then echo claimed; else echo refused; fi > '" + marker.string() + ".tmp' && mv '" +
                              marker.string() + ".tmp' '" + marker.string() + "'\n";
  const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
  test::write_entries(archive, test::release_entries("0.2.0", program));
  const auto digest = *digest_file(archive);
  ASSERT_TRUE(write_waiting(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));

  // The old version holds its lock when it hands the update over, and ends.
  const pid_t old = ::fork();
  if (old == 0) {
    // Exit 41 marks a failed claim, and exit 42 marks a `run_startup_step` that returned. The
    // status-0 check below requires the hand-over to end this process itself with 0 while the old
    // version still holds the lock.
    if (claim_running(root) != RunClaim::first) ::_exit(41);
    StartupOptions o;
    o.executable = installed.exe;
    run_startup_step(o);
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(old, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto until = std::chrono::steady_clock::now() + kalo::test::patient(std::chrono::seconds(20));
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // "claimed" means the restarted new version got the lock, so the old process's lock was gone by
  // then.
  EXPECT_EQ(test::read_text(marker), "claimed\n");
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.2.0"));
}

TEST(StartupStep, AStartByAVersionThatIsNotCurrentRunsTheCurrentOneWhenItIsComplete) {
  struct Case {
    const char* what;
    const char* started;  // the program's path in the root
    std::function<void(const fs::path& root)> arrange;
    const char* ran;           // the version whose program ran; nothing: the step went on
    const char* current_after;
  };
  // A start from any version folder other than current's runs current's program, whether that
  // version is older or newer. If current's program is missing, current is pointed back at the
  // started version and the step goes on.
  const Case cases[] = {
      {"an older version", "versions/0.1.0/bin/app", [](const fs::path&) {}, "0.2.0", "versions/0.2.0"},
      {"an older version while current's program is gone", "versions/0.1.0/bin/app",
       [](const fs::path& root) { fs::remove(root / "versions/0.2.0/bin/app"); }, nullptr, "versions/0.1.0"},
      {"the current version", "current/bin/app", [](const fs::path&) {}, nullptr, "versions/0.2.0"},
      {"a newer version than current", "versions/0.2.0/bin/app",
       [](const fs::path& root) { ASSERT_TRUE(swap_current(root, "0.1.0")); }, "0.1.0", "versions/0.1.0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path marker = dir.path() / "ran";
    auto installed = test::install_app(dir.path(), "0.1.0", test::marker_program(marker, "0.1.0"));
    const fs::path root = installed.layout.root;
    const fs::path archive = dir.path() / "b.tar.gz";
    test::write_entries(archive, test::release_entries("0.2.0", test::marker_program(marker, "0.2.0")));
    // Per the first case's expectation, installing 0.2.0 moves `current` to it.
    ASSERT_TRUE(install_version(root, archive, test::kAppId, "0.2.0"));
    c.arrange(root);
    const fs::path err = dir.path() / "err";
    const pid_t child = ::fork();
    if (child == 0) {
      // Standard error goes to a file so the step's message can be checked and shown on failure.
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      StartupOptions o;
      o.executable = root / c.started;
      // "two words" checks that arguments reach the started program one by one, without being
      // split at spaces.
      o.arguments = {"--flag", "two words"};
      run_startup_step(o);
      ::_exit(42);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path(c.current_after)) << c.what;
    // When no version was run, the step returned to the child, which then exits with 42.
    if (!c.ran) {
      EXPECT_EQ(WEXITSTATUS(status), 42) << c.what << ": " << test::read_text(err);
      EXPECT_FALSE(fs::exists(marker)) << c.what;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": " << test::read_text(err);
    // The marker lines are the version that ran, the test's working directory, an empty line and
    // then each argument on its own line.
    EXPECT_EQ(test::read_text(marker), std::string(c.ran) + "\n" + fs::current_path().string() + "\n\n--flag\ntwo words\n")
        << c.what;
    EXPECT_NE(test::read_text(err).find(std::string("is not the current one; starting version ") + c.ran),
              std::string::npos)
        << c.what << ": " << test::read_text(err);
  }
}

}  // namespace
}  // namespace kalo::updates
