// End to end with the real launcher and helper: one launcher per installation
// and user (a second start ends at once while the first runs with its tray), a
// start by an older version's path runs the current version, and the uninstall
// ends a running launcher and removes what its installation wrote. A folder, a
// link or a FIFO in the lock file's place does not switch the rule off.
#include <sys/stat.h>

#include <functional>
#include <set>

#include "../../../support/tests/run_command.hpp"
#include "update_e2e_fixture.hpp"

namespace kalo::launcher {
namespace {

using namespace e2e;
using updates::test::read_text;
using updates::test::write_text;

class OneLauncher : public UpdateEndToEnd {
 protected:
  ~OneLauncher() override {
    if (first_ > 0) {
      ::kill(-first_, SIGKILL);
      ::waitpid(first_, nullptr, 0);
    }
  }
  fs::path first_io() const { return dir_.path() / "first"; }

  // Starts 0.1.0 in a process group of its own with settings that keep it
  // running with its tray and find no update (nothing listens at the feed's
  // port), and waits until it has killed and started the configured program,
  // built its tray and ended its start-up check.
  void start_first() {
    std::string settings = settings_text();
    const std::string no_tray = "\"create_system_tray\":false";
    settings.replace(settings.find(no_tray), no_tray.size(), "\"create_system_tray\":true");
    const std::string feed = json::quote(server_->url());
    settings.replace(settings.find(feed), feed.size(), "\"http://127.0.0.1:9/feed\"");
    write_text(root() / "versions/0.1.0/Resources/appsettings.json", settings);

    fs::create_directories(first_io());
    std::vector<std::string> env{"KALO_E2E_UPDATE_KEY=" + public_key_};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = installed_program().string();
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (first_io() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (first_io() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ASSERT_EQ(posix_spawn(&first_, argv[0], &actions, &attributes, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (read_text(first_io() / "out").find("✅ Tray icon built successfully.") == std::string::npos ||
           read_text(first_io() / "err").find("❌ Error checking for updates") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << read_text(first_io() / "out") << read_text(first_io() / "err");
      ASSERT_TRUE(first_running()) << read_text(first_io() / "out") << read_text(first_io() / "err");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool first_running() {
    int status = 0;
    return first_ > 0 && ::waitpid(first_, &status, WNOHANG) == 0;
  }
  // The first launcher's exit status once it has ended, -1 when it does not end in time.
  int wait_first() {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    int status = 0;
    while (::waitpid(first_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    first_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t first_ = -1;
};

TEST_F(OneLauncher, ASecondStartEndsAtOnceWithStatusZeroWhileTheFirstRuns) {
  start_first();
  const std::size_t kills = count(read_text(first_io() / "out"), kill_line());
  const std::string line = "🚪 Another KALOLauncher of this installation (" + root().string() +
                           ") is running for this user; this start ends.\n";
  for (const char* how : {"through current", "through the menu entry"}) {
    const bool from_menu = std::string(how) == "through the menu entry";
    ProgramRun second =
        from_menu ? launch_with({"/usr/bin/gio", "launch", (data() / "applications/com.kalo.launcher.desktop").string()})
                  : launch();
    ASSERT_FALSE(second.timed_out) << how;
    // From the menu, GLib's launcher ends with 0 too.
    EXPECT_EQ(second.exits, std::vector<int>(from_menu ? 2 : 1, 0)) << how << "\n" << second.out << second.err;
    EXPECT_NE(second.out.find(line), std::string::npos) << how << "\n" << second.out << second.err;
    // Nothing after the update step: no settings read, nothing killed or started.
    EXPECT_EQ(second.out.find("🚀 KALOLauncher lib starting..."), std::string::npos) << how << "\n" << second.out;
    EXPECT_EQ(count(read_text(first_io() / "out"), kill_line()), kills) << how;
    EXPECT_TRUE(first_running()) << how;
  }
  ASSERT_EQ(::kill(first_, SIGTERM), 0);
  EXPECT_EQ(wait_first(), 0) << read_text(first_io() / "out") << read_text(first_io() / "err");
}

TEST_F(OneLauncher, ALockFileThatIsAFolderALinkOrAFifoIsMovedAsideAndTheRuleHolds) {
  const fs::path lock = root() / ("running-" + std::to_string(::getuid()) + ".lock");
  const fs::path elsewhere = dir_.path() / "elsewhere.lock";
  const std::string line = "🚪 Another KALOLauncher of this installation (" + root().string() +
                           ") is running for this user; this start ends.\n";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a folder", [&] { fs::create_directory(lock); }},
      {"a link", [&] { fs::create_symlink(elsewhere, lock); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
  };
  for (const auto& [what, arrange] : cases) {
    fs::remove(lock);  // the lock file the case before made
    arrange();
    start_first();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << what;
    ProgramRun second = launch();
    ASSERT_FALSE(second.timed_out) << what;
    EXPECT_EQ(second.exits, std::vector<int>{0}) << what << "\n" << second.out << second.err;
    EXPECT_NE(second.out.find(line), std::string::npos) << what << "\n" << second.out << second.err;
    EXPECT_EQ(second.out.find("🚀 KALOLauncher lib starting..."), std::string::npos) << what << "\n" << second.out;
    EXPECT_TRUE(first_running()) << what;
    ASSERT_EQ(::kill(first_, SIGTERM), 0);
    EXPECT_EQ(wait_first(), 0) << what << "\n" << read_text(first_io() / "out") << read_text(first_io() / "err");
  }
  // Each is kept beside it, as it was; the link was never followed.
  std::multiset<fs::file_type> aside;
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path().filename().string().starts_with(lock.filename().string() + ".aside-"))
      aside.insert(e.symlink_status().type());
  EXPECT_EQ(aside, (std::multiset<fs::file_type>{fs::file_type::directory, fs::file_type::symlink, fs::file_type::fifo}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
}

TEST_F(OneLauncher, AStartByAnOlderVersionsPathRunsTheCurrentVersion) {
  ASSERT_EQ(tool({"install", archive("0.2.0").string(), data().string()}, io()), 0);
  ASSERT_EQ(current(), "versions/0.2.0");
  ProgramRun r = launch({"--some-flag"}, root() / "versions/0.1.0/bin" / kProgram);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exits, std::vector<int>{0}) << r.out << r.err;
  EXPECT_NE(r.err.find("kalo update: version 0.1.0 is not the current one; starting version 0.2.0\n"), std::string::npos)
      << r.err;
  // 0.1.0 ends its run in the update step; 0.2.0 reads its own settings and
  // finds nothing newer to download.
  EXPECT_EQ(count(r.out, "🚀 Application starting..."), 2u) << r.out;
  EXPECT_NE(r.out.find("/versions/0.2.0/bin/../Resources/appsettings.json"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/versions/0.1.0/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✅ No updates found\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(count(r.out, kill_line()), 1u) << r.out;
}

TEST_F(OneLauncher, UninstallEndsTheRunningLauncherAndRemovesWhatTheInstallationWrote) {
  start_first();
  const pid_t first = first_;
  const auto run = kalo::test::run_command({(root() / "helper/kalo-update-helper").string(), "uninstall", data().string()}, true);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(wait_first(), 0) << "the launcher's own end after SIGTERM\n"
                             << read_text(first_io() / "out") << read_text(first_io() / "err");
  std::string expected = "Ended process " + std::to_string(first) + ", a running program of " + root().string() + "\n" +
                         "Removed " + (data() / "applications/com.kalo.launcher.desktop").string() + "\n";
  for (const char* size : {"128x128", "256x256", "32x32"})
    expected += "Removed " + (data() / "icons/hicolor" / size / "apps/com.kalo.launcher.png").string() + "\n";
  expected += "Removed " + root().string() + " (kalo-launcher 0.1.0)\n";
  EXPECT_EQ(run.output, expected) << "the launcher's uninstall call said nothing that failed";
  // Only the folders that the menu entry and the icons were written into are left.
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(data()))
    if (!e.is_directory()) left.insert(fs::relative(e.path(), data()).string());
  EXPECT_EQ(left, std::set<std::string>{});
}

}  // namespace
}  // namespace kalo::launcher
