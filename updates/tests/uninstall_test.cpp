// The helper's uninstall, run as a program: the program's own uninstall call, a
// running copy ended, and exactly the files that install wrote removed, while
// another program's menu entry and icons beside them stay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "../../support/tests/patience.hpp"
#include "../../support/tests/run_command.hpp"
#include "kalo/updates/desktop_entry.hpp"
#include "kalo/updates/running_lock.hpp"
#include "kalo/updates/uninstall.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kEntryId = "org.example.ToolApp";

// A release with a menu entry and icons of the given sizes, and the real helper.
// The program, when given, replaces the one that writes the marker.
fs::path release(const fs::path& folder, const std::string& version, const fs::path& marker,
                 const std::vector<std::string>& icon_sizes, const std::string& id = test::kAppId,
                 const std::string& program = {}) {
  auto entries = test::release_entries(version, program.empty() ? test::marker_program(marker, version) : program, id);
  entries.push_back({"bin/kalo-update-helper", test::read_text(KALO_UPDATE_HELPER), AE_IFREG, 0755});
  entries.push_back({"desktop/entry.json", std::string(R"({"id":")") + kEntryId + R"(","name":"Tool App"})"});
  for (const std::string& size : icon_sizes) entries.push_back({"desktop/icons/" + size + ".png", "png " + size});
  const fs::path archive = folder / (id + "-" + version + ".tar.gz");
  test::write_entries(archive, entries);
  return archive;
}

// Every path under folder, relative to it.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(folder)) paths.insert(fs::relative(e.path(), folder).string());
  return paths;
}

// A running copy of the program: a child that holds the installation's
// running lock until a signal ends it (or, ignoring SIGTERM, only SIGKILL);
// or a process that only has the lock file open for reading, as
// `sleep 100 < running-<uid>.lock` has, and holds no lock.
class RunningCopy {
 public:
  enum Kind { holds_lock, ignores_sigterm, reads_lock_file };
  explicit RunningCopy(const fs::path& root, Kind kind = holds_lock) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (kind == ignores_sigterm) ::signal(SIGTERM, SIG_IGN);
      const bool ready = kind == reads_lock_file
                             ? ::open(running_lock_file(root, ::getuid()).c_str(), O_RDONLY | O_CLOEXEC) >= 0
                             : claim_running(root) == RunClaim::first;
      const char answer = ready ? '1' : '0';
      if (::write(fds[1], &answer, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char answer = 0;
    EXPECT_EQ(::read(fds[0], &answer, 1), 1);
    EXPECT_EQ(answer, '1') << (kind == reads_lock_file ? "the process has the lock file open"
                                                       : "the copy holds the running lock");
    ::close(fds[0]);
  }
  ~RunningCopy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, once it has ended; 0 while it runs.
  int ended_by() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return 0;
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// What another program wrote beside the installation, and must keep.
const std::vector<std::string> kOthers = {"applications/org.other.App.desktop",
                                          "icons/hicolor/32x32/apps/org.other.App.png",
                                          "icons/hicolor/48x48/apps/org.other.App.png", "other-app/notes.txt"};

TEST(Uninstall, RemovesWhatInstallWroteEndsTheRunningCopyAndKeepsEverythingElse) {
  struct Case {
    const char* what;
    bool installations_own_helper;  // else the build's, which lies in no installation
    bool without_record;  // an installation made before installs kept the names they wrote
    bool others = true;   // other programs' files beside it
  };
  const Case cases[] = {{"the installation's own helper", true, false},
                        {"a helper of no installation", false, false},
                        {"no record: the names its version folders give", true, true},
                        {"nothing of others beside it: the icon folders install made go", true, false, false},
                        {"nothing of others beside it and no record", true, true, false}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path root = data / test::kAppId;
    const fs::path marker = dir.path() / "called";
    fs::create_directory(data);
    if (c.others)
      for (const std::string& other : kOthers) test::write_text(data / other, "another program's");
    // The folders that install made are empty then: they go but for the
    // theme's and the menu's own.
    const auto before = c.others ? tree(data) : std::set<std::string>{"applications", "icons", "icons/hicolor"};
    // The first installation wrote an entry and two icons; the update that
    // followed carries one icon only, and the first version folder is gone
    // since (kept when there is no record to tell what it wrote).
    const auto installed = kalo::test::run_command(
        {KALO_UPDATE_HELPER, "install", release(dir.path(), "0.1.0", marker, {"32x32", "48x48"}).string(), data.string()},
        true);
    ASSERT_EQ(installed.status, 0) << installed.output;
    ASSERT_TRUE(install_version(root, release(dir.path(), "0.2.0", marker, {"32x32"}), test::kAppId, "0.2.0"));
    if (c.without_record) fs::remove(root / std::string(kMenuRecordFileName));
    else fs::remove_all(root / "versions/0.1.0");
    RunningCopy running(root);
    const pid_t running_pid = running.pid();
    RunningCopy reader(root, RunningCopy::reads_lock_file);

    const std::string helper = c.installations_own_helper ? (root / "helper/kalo-update-helper").string()
                                                          : std::string(KALO_UPDATE_HELPER);
    const auto run = kalo::test::run_command({helper, "uninstall", data.string()}, true);
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.output;
    EXPECT_EQ(test::read_text(marker), "0.2.0\n" + fs::current_path().string() + "\n\n--uninstall\n0.2.0\n") << c.what;
    EXPECT_EQ(running.ended_by(), SIGTERM) << c.what;
    EXPECT_EQ(reader.ended_by(), 0) << c.what << ": a process that only reads the lock file is left alone";
    EXPECT_EQ(run.output.find("Ended process " + std::to_string(reader.pid())), std::string::npos) << run.output;
    const std::vector<std::string> said = {
        "Ended process " + std::to_string(running_pid) + ", a running program of " + root.string() + "\n",
        "Removed " + (data / "applications" / (std::string(kEntryId) + ".desktop")).string() + "\n",
        "Removed " + (data / "icons/hicolor/32x32/apps" / (std::string(kEntryId) + ".png")).string() + "\n",
        "Removed " + (data / "icons/hicolor/48x48/apps" / (std::string(kEntryId) + ".png")).string() + "\n",
        "Removed " + root.string() + " (kalo-test-app 0.2.0)\n",
    };
    for (const std::string& line : said) EXPECT_NE(run.output.find(line), std::string::npos) << c.what << ": " << line << "\n" << run.output;
    // The folders hold other programs' files too: they stay.
    EXPECT_EQ(tree(data), before) << c.what;
  }
}

TEST(Uninstall, RemovesNothingWhenItCannotTellWhatOrARunningCopyDoesNotEnd) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path marker = dir.path() / "called";
  for (const std::string& other : kOthers) test::write_text(data / other, "another program's");
  const auto nothing_installed = tree(data);
  const auto none = kalo::test::run_command({KALO_UPDATE_HELPER, "uninstall", data.string()}, true);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("No installation was found in " + data.string()), std::string::npos) << none.output;
  EXPECT_EQ(tree(data), nothing_installed);

  for (const char* id : {test::kAppId, "kalo-second-app"}) {
    const auto installed = kalo::test::run_command(
        {KALO_UPDATE_HELPER, "install", release(dir.path(), "0.1.0", marker, {"32x32"}, id).string(), data.string()}, true);
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  const auto two_installed = tree(data);
  const auto several = kalo::test::run_command({KALO_UPDATE_HELPER, "uninstall", data.string()}, true);
  EXPECT_EQ(several.status, 1);
  EXPECT_NE(several.output.find("Several installations are in " + data.string() + " (kalo-second-app, kalo-test-app)"),
            std::string::npos)
      << several.output;
  EXPECT_EQ(tree(data), two_installed);

  // A running copy that ignores SIGTERM keeps its installation whole.
  const fs::path root = data / test::kAppId;
  RunningCopy stubborn(root, RunningCopy::ignores_sigterm);
  const auto with_its_lock = tree(data);
  UninstallOptions options;
  options.end_wait = std::chrono::milliseconds(300);
  const Status removed = uninstall_application(root, data, options);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Process " + std::to_string(stubborn.pid()) + " did not end within 300 ms after SIGTERM; nothing was removed");
  EXPECT_EQ(stubborn.ended_by(), 0) << "still running";
  EXPECT_EQ(tree(data), with_its_lock);
}


TEST(Uninstall, AnUninstallCallThatDoesNotEndIsStoppedAtItsLimitAndTheRemovalGoesOn) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path root = data / test::kAppId;
  const fs::path left_behind = dir.path() / "left-behind";
  // It ignores the argument and runs on, and what it started keeps its output
  // open after it is stopped.
  const std::string program = "#!/bin/sh\nsleep 600 &\necho $! > '" + left_behind.string() +
                              "'\necho running on\nwait\n";
  const auto installed = kalo::test::run_command(
      {KALO_UPDATE_HELPER, "install", release(dir.path(), "0.1.0", {}, {"32x32"}, test::kAppId, program).string(),
       data.string()},
      true);
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path err = dir.path() / "err";
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
    UninstallOptions options;
    options.call_limit = std::chrono::milliseconds(300);
    ::_exit(uninstall_application(root, data, options) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string said = test::read_text(err);
  if (const std::string pid = test::read_text(left_behind); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_LT(took, kalo::test::patient(std::chrono::seconds(20))) << "never waited for the program or its output";
  EXPECT_EQ(said,
            "kalo-update-helper: the uninstall call of version 0.1.0 did not end within 300 ms and was stopped; it is "
            "removed all the same. It said:\nrunning on\n\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(tree(data), (std::set<std::string>{"applications", "icons", "icons/hicolor"}));
}

// Root may remove anything: these run the helper as an ordinary user.
TEST(Uninstall, WhatCannotBeRemovedIsSaidWithTheSystemsReasonAndTheStatusIsNotZero) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& root)> arrange;
    std::function<std::string(const fs::path& data, const fs::path& root)> said;
    bool menu_entry_stays;
  };
  const Case cases[] = {
      {"no record and a desktop folder that cannot be read",
       [](const fs::path&, const fs::path& root) {
         fs::remove(root / std::string(kMenuRecordFileName));
         ASSERT_EQ(::chmod((root / "versions/0.1.0/desktop").c_str(), 0), 0);
       },
       [](const fs::path&, const fs::path& root) {
         const fs::path version = root / "versions/0.1.0";
         return "kalo-update-helper: The menu entry and icons of " + version.string() +
                " stay: their names cannot be read: Cannot read " + (version / "desktop/entry.json").string() +
                ": Permission denied (os error 13); " + root.string() + " is kept\n";
       },
       true},
      {"a data folder that cannot be written",
       [](const fs::path& data, const fs::path&) { ASSERT_EQ(::chmod(data.c_str(), 0555), 0); },
       [](const fs::path&, const fs::path& root) {
         return "kalo-update-helper: Cannot remove all of " + root.string() + ": Permission denied (os error 13)\n";
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const test::ReachableByOthers open(dir.path());
    if (::geteuid() == 0 && !open.reachable()) GTEST_SKIP() << dir.path() << " is closed to other users";
    const fs::path data = dir.path() / "data";
    const fs::path root = data / test::kAppId;
    fs::create_directory(data);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(data.c_str(), test::kOrdinaryUser, test::kOrdinaryUser), 0);
    }
    const fs::path archive = release(dir.path(), "0.1.0", dir.path() / "called", {"32x32"});
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
    const auto installed =
        kalo::test::run_command(test::as_ordinary_user({KALO_UPDATE_HELPER, "install", archive.string(), data.string()}), true);
    ASSERT_EQ(installed.status, 0) << c.what << ": " << installed.output;
    c.arrange(data, root);
    const auto run =
        kalo::test::run_command(test::as_ordinary_user({KALO_UPDATE_HELPER, "uninstall", data.string()}), true);
    // Given back, so the test's folder can go.
    ::chmod(data.c_str(), 0755);
    ::chmod((root / "versions/0.1.0/desktop").c_str(), 0755);
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
    const std::string said = c.said(data, root);
    EXPECT_NE(run.output.find(said), std::string::npos) << c.what << ": " << said << "\n" << run.output;
    EXPECT_TRUE(fs::exists(fs::symlink_status(root))) << c.what;
    const fs::path entry = data / "applications" / (std::string(kEntryId) + ".desktop");
    const fs::path icon = data / "icons/hicolor/32x32/apps" / (std::string(kEntryId) + ".png");
    EXPECT_EQ(fs::exists(entry), c.menu_entry_stays) << c.what;
    EXPECT_EQ(fs::exists(icon), c.menu_entry_stays) << c.what;
  }
}

}  // namespace
}  // namespace kalo::updates
