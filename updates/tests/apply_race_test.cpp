// Starts that meet an apply, and a helper killed in the middle of one, with the
// real helper: one apply, `current` complete at every moment, nothing left over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kalo/test/wait.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// What the helper does is looked for every millisecond: some of its states
// (the staging folder) stand only briefly.
constexpr std::chrono::milliseconds kLimit{20000};
constexpr std::chrono::milliseconds kPoll{1};

// A program that appends its version to a log, one line per start.
std::string logging_program(const fs::path& log, std::string_view version) {
  return "#!/bin/sh\necho " + std::string(version) + " >> '" + log.string() + "'\n";
}

std::string pseudo_random(std::size_t n) {
  std::string s(n, '\0');
  unsigned state = 777;
  for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  return s;
}

class ApplyRace : public ::testing::Test {
 protected:
  ApplyRace() : installed_(test::install_app(dir_.path(), "0.1.0", logging_program(log(), "0.1.0"), KALO_UPDATE_HELPER)) {
    // Large enough that its extraction takes a while to watch.
    auto entries = test::release_entries("0.2.0", logging_program(log(), "0.2.0"));
    entries.push_back({"Resources/padding", pseudo_random(24 << 20)});
    const fs::path archive = installed_.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
    test::write_entries(archive, entries);
    const auto digest = *digest_file(archive);
    EXPECT_TRUE(write_waiting(installed_.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));
    start_sampler();
  }
  ~ApplyRace() override { (void)stop_sampler(); }

  // Samples `current` from a process of its own, so this one stays single
  // threaded and its forks are safe. It ends when the pipe closes; its status
  // is the number of samples at which `current` named no complete version.
  void start_sampler() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    sampler_ = ::fork();
    if (sampler_ == 0) {
      ::close(fds[1]);
      int incomplete = 0;
      pollfd p{fds[0], POLLIN, 0};
      while (::poll(&p, 1, 0) == 0) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(root() / "current", ec);
        if (ec || !check_version_folder(root() / target, test::kAppId)) ++incomplete;
        ::usleep(500);
      }
      ::_exit(std::min(incomplete, 255));
    }
    ::close(fds[0]);
    stop_pipe_ = fds[1];
  }
  int stop_sampler() {
    if (sampler_ <= 0) return -1;
    ::close(stop_pipe_);
    int status = 0;
    ::waitpid(std::exchange(sampler_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root() const { return installed_.layout.root; }
  fs::path log() const { return dir_.path() / "starts.log"; }
  fs::path out() const { return dir_.path() / "out"; }

  // A start of the program through `current`, as a user starts it: the
  // start-up step, then the version that the path leads to.
  pid_t start() {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(stop_pipe_);
      const int fd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      StartupOptions o;
      o.executable = root() / "current/bin/app";
      o.apply_wait = std::chrono::seconds(20);
      run_startup_step(o);
      const std::string program = fs::canonical(o.executable).string();
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(42);
    }
    return child;
  }
  static void wait_for(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  bool staging_exists() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / "versions", ec))
      if (e.path().filename().string().starts_with(".staging-")) return true;
    return false;
  }
  std::size_t count(const std::string& text, const std::string& part) const {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The helper of this installation, by its executable.
  pid_t helper_process() const {
    const fs::path helper = fs::canonical(installed_.layout.helper());
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == helper) return std::stoi(e.path().filename().string());
    }
    return -1;
  }
  void expect_applied_once_and_clean(std::size_t starts) {
    ASSERT_TRUE(kalo::test::wait_until([&] { return count(test::read_text(log()), "\n") >= starts; }, kLimit, kPoll)) << test::read_text(out());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more arrives
    EXPECT_EQ(test::read_text(log()), [&] {
      std::string lines;
      for (std::size_t i = 0; i < starts; ++i) lines += "0.2.0\n";
      return lines;
    }()) << test::read_text(out());
    EXPECT_EQ(count(test::read_text(out()), "update applied in"), 1u) << test::read_text(out());
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.2.0"));
    EXPECT_FALSE(fs::exists(installed_.layout.pending_file()));
    EXPECT_FALSE(staging_exists());
    EXPECT_EQ(stop_sampler(), 0) << "samples at which current named no complete version";
  }

  TempDir dir_;
  test::Installed installed_;
  pid_t sampler_ = -1;
  int stop_pipe_ = -1;
};

TEST_F(ApplyRace, TwoStartsTogetherApplyOnceAndOnlyTheNewVersionRuns) {
  const pid_t a = start();
  const pid_t b = start();
  wait_for(a);
  wait_for(b);
  // A start that met the apply leaves the start to the helper; one that came
  // after it runs the new version itself.
  const std::size_t waited = count(test::read_text(out()), "waiting for it");
  ASSERT_LE(waited, 1u) << test::read_text(out());
  expect_applied_once_and_clean(2 - waited);
  EXPECT_EQ(count(test::read_text(out()), "the update helper has started the program"), waited) << test::read_text(out());
}

TEST_F(ApplyRace, AStartDuringTheApplyWaitsForItAndLeavesTheStartToTheHelper) {
  const pid_t a = start();
  ASSERT_TRUE(kalo::test::wait_until([&] { return staging_exists(); }, kLimit, kPoll)) << test::read_text(out());
  const pid_t b = start();
  wait_for(a);
  wait_for(b);
  // One program runs, the new version, started by the helper.
  expect_applied_once_and_clean(1);
  EXPECT_NE(test::read_text(out()).find("waiting for it"), std::string::npos) << test::read_text(out());
  EXPECT_NE(test::read_text(out()).find("the update helper has started the program"), std::string::npos)
      << test::read_text(out());
}

TEST_F(ApplyRace, AHelperKilledMidExtractionLeavesTheOldVersionAndTheNextStartAppliesCleanly) {
  const pid_t a = start();
  ASSERT_TRUE(kalo::test::wait_until([&] { return staging_exists(); }, kLimit, kPoll)) << test::read_text(out());
  const pid_t helper = helper_process();
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
  wait_for(a);
  ASSERT_TRUE(kalo::test::wait_until([&] { return helper_process() < 0; }, kLimit, kPoll));
  EXPECT_TRUE(staging_exists()) << "killed before its extraction ended";
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.1.0"));
  EXPECT_TRUE(fs::exists(installed_.layout.pending_file()));

  wait_for(start());
  expect_applied_once_and_clean(1);
}

}  // namespace
}  // namespace kalo::updates
