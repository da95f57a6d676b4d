// The real kalo-launcher under a virtual display with a StatusNotifier host, asked
// to quit by the system: SIGTERM, SIGHUP and SIGINT (also to its whole process
// group, as a terminal's Ctrl+C) end it through the shell's exit route (status 0,
// its tray folder removed), the configured program keeps running, and tray
// folders that killed runs left behind go at the next start.
// Also a FIFO in place of a settings file: the search passes over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include "kalo/test/tray_host.hpp"
#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::vector<std::string> tray_folders(const std::filesystem::path& base) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(base)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("kalo-tray-")) names.push_back(name);
  }
  return names;
}

bool running(pid_t pid) {
  // A zombie is no longer running; its state letter says so.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A tray folder of a run that was killed: its owner file, unlocked, and an icon.
void leave_stale_folder(const std::filesystem::path& folder) {
  write_file(folder / "owner.lock", "");
  write_file(folder / "icon00000001.png", "png");
}

struct Started {
  std::unique_ptr<Child> launcher;
  pid_t program = 0;
};

class SystemQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = TrayHost::start();
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(*host);
    // The configured program records its process id, then waits.
    write_file(dir_ / "bin/kalo-quit-program", "#!/bin/sh\necho $$ > '" + pid_file().string() + "'\nexec sleep 120\n",
               true);
    std::filesystem::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    for (const pid_t pid : programs_) ::kill(pid, SIGKILL);
  }

  std::filesystem::path pid_file() const { return dir_ / "program.pid"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }

  // The launcher in working folder `cwd`, its tray folder in tmp(), and its
  // tray item and configured program up.
  Started start(const std::filesystem::path& cwd) {
    std::filesystem::remove(pid_file());
    const std::string command = "cd '" + cwd.string() + "' && exec '" KALO_LAUNCHER_PROGRAM "'";
    Started started;
    started.launcher = std::make_unique<Child>(
        ChildOptions{{"/bin/sh", "-c", command}, {{"TMPDIR", tmp().string()}, {"XDG_RUNTIME_DIR", ""}}, false, false});
    auto item = host_->wait_for_item(started.launcher->pid(), 30s);
    EXPECT_TRUE(item.ok()) << item.error() << started.launcher->output();
    EXPECT_TRUE(wait_until([&] { return !read_file(pid_file()).empty(); }, 10s)) << started.launcher->output();
    started.program = std::atoi(read_file(pid_file()).c_str());
    if (started.program > 0) programs_.push_back(started.program);
    return started;
  }

  std::string settings() const {
    return "{\"url\":\"http://127.0.0.1:9/\",\"exename\":\"" + (dir_ / "bin/kalo-quit-program").string() +
           "\",\"update_url\":\"http://127.0.0.1:9/feed\"}";
  }

  TempDir dir_;
  std::unique_ptr<TrayHost> host_;
  std::vector<pid_t> programs_;
};

TEST_F(SystemQuit, EachQuitSignalEndsTheLauncherCleanlyAndLeavesTheProgram) {
  write_file(dir_ / "work/appsettings.json", settings());
  // Left by killed runs: two stale folders; one whose owner still runs (this
  // test holds its lock); one with no owner file yet (being made).
  leave_stale_folder(tmp() / "kalo-tray-Stale1");
  leave_stale_folder(tmp() / "kalo-tray-Stale2");
  leave_stale_folder(tmp() / "kalo-tray-Alive1");
  const int held = ::open((tmp() / "kalo-tray-Alive1/owner.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_file(tmp() / "kalo-tray-Young1/icon00000001.png", "png");

  struct Quit {
    int signal;
    bool to_group;  // as a terminal's Ctrl+C: to the launcher's whole process group
  };
  for (const Quit quit : {Quit{SIGTERM, false}, Quit{SIGHUP, false}, Quit{SIGINT, false}, Quit{SIGINT, true}}) {
    const int signal = quit.signal;
    const std::string name = std::string(::strsignal(signal)) + (quit.to_group ? " to the group" : "");
    Started run = start(dir_ / "work");
    ASSERT_GT(run.program, 0) << name;
    const auto folders = tray_folders(tmp());
    EXPECT_EQ(folders.size(), 3u) << name << ": " << ::testing::PrintToString(folders);
    EXPECT_THAT(folders, ::testing::IsSupersetOf({"kalo-tray-Alive1", "kalo-tray-Young1"})) << name;

    // The launcher leads its group (Child starts it so; sh execs it).
    ASSERT_EQ(::getpgid(run.launcher->pid()), run.launcher->pid()) << name;
    ASSERT_EQ(::kill(quit.to_group ? -run.launcher->pid() : run.launcher->pid(), signal), 0);
    EXPECT_EQ(run.launcher->wait_exit(15s), 0) << name << "\n" << run.launcher->output();
    while (run.launcher->read_line(500ms)) {
    }
    EXPECT_TRUE(running(run.program)) << name << ": the configured program was ended";
    EXPECT_THAT(tray_folders(tmp()), UnorderedElementsAre("kalo-tray-Alive1", "kalo-tray-Young1")) << name;
    // Quit's kill did not run: nothing after the start names the program.
    EXPECT_THAT(run.launcher->output(), HasSubstr("✅ Successfully started ")) << name;
    EXPECT_THAT(run.launcher->output(), ::testing::Not(HasSubstr("🛑"))) << name;
    ::kill(run.program, SIGKILL);
  }
  ::close(held);
}

TEST_F(SystemQuit, AKilledRunsFolderGoesAtTheNextStart) {
  write_file(dir_ / "work/appsettings.json", settings());
  Started first = start(dir_ / "work");
  const auto left = tray_folders(tmp());
  ASSERT_EQ(left.size(), 1u);
  ::kill(first.launcher->pid(), SIGKILL);
  first.launcher->wait_exit(10s);
  EXPECT_THAT(tray_folders(tmp()), ElementsAre(left[0]));  // nothing ran to remove it

  Started second = start(dir_ / "work");
  const auto now = tray_folders(tmp());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], left[0]);
  ::kill(second.launcher->pid(), SIGTERM);
  EXPECT_EQ(second.launcher->wait_exit(15s), 0) << second.launcher->output();
  EXPECT_TRUE(tray_folders(tmp()).empty());
}

TEST_F(SystemQuit, AFifoInPlaceOfTheSettingsFileIsPassedOver) {
  // Nobody writes to the FIFO: reading it would block start-up for ever.
  std::filesystem::create_directories(dir_ / "work/cwd");
  ASSERT_EQ(::mkfifo((dir_ / "work/cwd/appsettings.json").c_str(), 0600), 0);
  write_file(dir_ / "work/appsettings.json", settings());
  Started run = start(dir_ / "work/cwd");
  EXPECT_TRUE(run.launcher->wait_for_line("✅ Loaded appsettings.json from parent directory.", 5s))
      << run.launcher->output();
  ::kill(run.launcher->pid(), SIGTERM);
  EXPECT_EQ(run.launcher->wait_exit(15s), 0) << run.launcher->output();
}

}  // namespace
}  // namespace kalo::test
