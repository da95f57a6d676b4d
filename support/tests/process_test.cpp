#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kalo/support/process.hpp"
#include "kalo/test/temp_dir.hpp"
#include "kalo/test/wait.hpp"

namespace {

std::string read_when_written(const std::filesystem::path& path) {
  std::string text;
  const bool written = kalo::test::wait_until(
      [&] {
        std::ifstream in(path);
        std::stringstream read;
        read << in.rdbuf();
        text = read.str();
        return text.find("done") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(25));
  return written ? text : "<nothing written>";
}

}  // namespace

// A started program must not inherit the parent's open descriptors (a listening
// socket would outlive the parent) nor its ignored SIGPIPE.
TEST(SpawnDetached, ChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  const kalo::test::TempDir dir("spawn-test");
  const auto& folder = dir.path();
  const auto report = folder / "report.txt";
  // Deliberately without O_CLOEXEC, and high enough not to be one of ls's own.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int inherited = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(inherited, 50);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string script =
      "ls /proc/self/fd | sort -n | tr '\\n' ' ' > '" + report.string() + "';"
      " grep SigIgn /proc/self/status >> '" + report.string() + "'; echo done >> '" + report.string() + "'";
  ASSERT_TRUE(kalo::spawn_detached("sh", {"-c", script}).ok());
  const std::string text = read_when_written(report);
  ::close(inherited);

  // sh, ls and the redirections open a few descriptors of their own, but never ours.
  EXPECT_EQ(text.find(" " + std::to_string(inherited) + " "), std::string::npos) << text;
  // SIGPIPE is signal 13: bit 12 of the ignored mask, in the mask's last hex digit but three.
  const auto mask_at = text.find("SigIgn:");
  ASSERT_NE(mask_at, std::string::npos) << text;
  const unsigned long long ignored = std::strtoull(text.c_str() + mask_at + 7, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST(SpawnDetached, AProgramThatCannotBeFoundIsReported) {
  const auto started = kalo::spawn_detached("kalo-no-such-program-here", {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

// Session::own: the child leads a new session and process group, so a signal
// to ours (a terminal's Ctrl+C) cannot reach it; by default it stays in ours.
TEST(SpawnDetached, SessionOfItsOwnOnlyWhenAsked) {
  const kalo::test::TempDir dir("spawn-session");
  const auto& folder = dir.path();
  struct Case {
    kalo::Session session;
    bool leads;
  };
  for (const Case c : {Case{kalo::Session::inherit, false}, Case{kalo::Session::own, true}}) {
    const auto report = folder / (c.leads ? "own.txt" : "inherit.txt");
    // Fields 5 and 6 of the stat line: process group and session.
    const std::string script = "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat) done > '" + report.string() + "'";
    ASSERT_TRUE(kalo::spawn_detached("sh", {"-c", script}, -1, c.session).ok());
    std::istringstream fields(read_when_written(report));
    pid_t pid = 0, group = 0, session = 0;
    ASSERT_TRUE(fields >> pid >> group >> session) << fields.str();
    if (c.leads) {
      EXPECT_EQ(group, pid);
      EXPECT_EQ(session, pid);
    } else {
      EXPECT_EQ(group, ::getpgrp());
      EXPECT_EQ(session, ::getsid(0));
    }
  }
}
