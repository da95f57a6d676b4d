// The helper's uninstall, run as a program: the program's own uninstall call, a
// running copy ended, and exactly the files that install wrote removed, while
// another program's menu entry and icons beside them stay.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
fs::path release(const fs::path& folder, const std::string& version, const fs::path& marker,
                 const std::vector<std::string>& icon_sizes, const std::string& id = test::kAppId) {
  auto entries = test::release_entries(version, test::marker_program(marker, version), id);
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
// running lock until a signal ends it (or, ignoring SIGTERM, only SIGKILL).
class RunningCopy {
 public:
  RunningCopy(const fs::path& root, bool ignores_sigterm = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignores_sigterm) ::signal(SIGTERM, SIG_IGN);
      const char claimed = claim_running(root) == RunClaim::first ? '1' : '0';
      if (::write(fds[1], &claimed, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char claimed = 0;
    EXPECT_EQ(::read(fds[0], &claimed, 1), 1);
    EXPECT_EQ(claimed, '1') << "the copy holds the running lock";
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
  };
  const Case cases[] = {{"the installation's own helper", true, false},
                        {"a helper of no installation", false, false},
                        {"no record: the names its version folders give", true, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path root = data / test::kAppId;
    const fs::path marker = dir.path() / "called";
    for (const std::string& other : kOthers) test::write_text(data / other, "another program's");
    const auto before = tree(data);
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

    const std::string helper = c.installations_own_helper ? (root / "helper/kalo-update-helper").string()
                                                          : std::string(KALO_UPDATE_HELPER);
    const auto run = kalo::test::run_command({helper, "uninstall", data.string()}, true);
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.output;
    EXPECT_EQ(test::read_text(marker), "0.2.0\n" + fs::current_path().string() + "\n\n--uninstall\n0.2.0\n") << c.what;
    EXPECT_EQ(running.ended_by(), SIGTERM) << c.what;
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
  RunningCopy stubborn(root, true);
  const auto with_its_lock = tree(data);
  UninstallOptions options;
  options.end_wait = std::chrono::milliseconds(300);
  const Status removed = uninstall_application(root, data, options);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Process " + std::to_string(stubborn.pid()) + " did not end within 300 ms after SIGTERM; nothing was removed");
  EXPECT_EQ(stubborn.ended_by(), 0) << "still running";
  EXPECT_EQ(tree(data), with_its_lock);
}

}  // namespace
}  // namespace kalo::updates
