#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kalo/support/child.hpp"
#include "kalo/test/wait.hpp"

namespace {

using kalo::Child;
using kalo::Command;
using kalo::Stdio;

Command shell_script(std::string script, Stdio out = Stdio::pipe, Stdio err = Stdio::pipe) {
  return Command{"/bin/sh", {"-c", std::move(script)}, Stdio::null, out, err};
}

// A zombie still has its /proc entry; a reaped child has none.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  struct stat info {};
  return kalo::test::wait_until([&] { return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0; }, limit,
                                std::chrono::milliseconds(10));
}

}  // namespace

TEST(Child, ExitStatusText) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", "Some(0)", true},
      {"exit 1", "Some(1)", false},
      {"exit 255", "Some(255)", false},
      {"kill -9 $$", "None", false},
  };
  for (const auto& c : cases) {
    auto ran = kalo::run_to_end(shell_script(c.script));
    ASSERT_TRUE(ran.ok()) << c.script;
    EXPECT_EQ(kalo::exit_code_text(ran->status), c.text) << c.script;
    EXPECT_EQ(ran->status.success(), c.success) << c.script;
  }
}

// A child that fills its standard-error pipe before it writes a byte to
// standard output stalls unless both are read at once.
TEST(Child, CapturesBothStreamsConcurrently) {
  auto ran = kalo::run_to_end(shell_script("head -c 1048576 /dev/zero >&2; echo out; head -c 300000 /dev/zero"));
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->err.size(), 1048576u);
  EXPECT_EQ(ran->out.size(), 4u + 300000u);
  EXPECT_EQ(ran->out.substr(0, 4), "out\n");
}

TEST(Child, MergedStreamsKeepTheChildsOrder) {
  Command command = shell_script("echo one; echo two >&2; echo three; echo four >&2");
  command.merge_err_into_out = true;
  auto ran = kalo::run_to_end(command);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(ran->err, "");
}

TEST(Child, StartFailuresCarryTheSystemsText) {
  auto missing = Child::spawn(Command{"/nonexistent/program", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = Child::spawn(Command{"/tmp", {}});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Permission denied (os error 13)");
}

// Our end of a pipe must not leak into a child that someone else starts with
// fork and exec while this one runs.
TEST(Child, PipesAreCloseOnExec) {
  auto child = Child::spawn(shell_script("sleep 5"));
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_TRUE(::fcntl(child->stdout_fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(child->stderr_fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(child->kill().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(kalo::exit_code_text(*status), "None");
}

TEST(Child, EveryChildIsReaped) {
  // Killed and waited for.
  auto killed = Child::spawn(shell_script("sleep 5", Stdio::null, Stdio::null));
  ASSERT_TRUE(killed.ok());
  const pid_t killed_pid = killed->pid();
  ASSERT_TRUE(killed->kill().ok());
  ASSERT_TRUE(killed->wait().ok());
  EXPECT_TRUE(gone_within(killed_pid, std::chrono::seconds(1)));
  // A status once collected: kill does nothing and wait answers the same.
  EXPECT_TRUE(killed->kill().ok());
  EXPECT_EQ(kalo::exit_code_text(*killed->wait()), "None");

  // Given up without a wait: the background reaper collects it.
  pid_t dropped_pid = 0;
  {
    auto dropped = Child::spawn(shell_script("exit 3", Stdio::null, Stdio::null));
    ASSERT_TRUE(dropped.ok());
    dropped_pid = dropped->pid();
  }
  EXPECT_TRUE(gone_within(dropped_pid, std::chrono::seconds(2)));

  // try_wait sees a running child, then its end.
  auto running = Child::spawn(shell_script("sleep 0.2", Stdio::null, Stdio::null));
  ASSERT_TRUE(running.ok());
  auto early = running->try_wait();
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(running->wait().ok());
  auto late = running->try_wait();
  ASSERT_TRUE(late.ok() && late->has_value());
  EXPECT_EQ(kalo::exit_code_text(**late), "Some(0)");
}
