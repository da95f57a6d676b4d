// A disk with room for a few versions, with the real helper and downloads from
// a loopback feed: it takes update after update, and when it is full the update
// check says why the waiting update could not be installed. A small tmpfs in
// this test's own mount namespace plays the disk (root only).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "../../support/tests/patience.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Mounts made from here on are this process's own and vanish with it.
bool own_mount_namespace() {
  static const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return made;
}

constexpr std::size_t kPage = 4096;
// Each release's incompressible payload: what a version and its archive cost.
constexpr std::size_t kPayload = 1 << 20;

std::string pseudo_random(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!own_mount_namespace()) GTEST_SKIP() << "needs root for a mount namespace of its own";
    fs::create_directories(data());
    // Roomy while 0.1.0 and its helper are installed; made small afterwards.
    ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=256m"), 0);
    mounted_ = true;
    installed_ = test::install_app(data(), "0.1.0", program("0.1.0"), KALO_UPDATE_HELPER);
  }
  void TearDown() override {
    if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path root() const { return data() / test::kAppId; }
  fs::path marker() const { return dir_.path() / "ran"; }
  // Writes its version and the helper's word on a failed apply to the marker.
  // An obsolete call writes nothing.
  std::string program(std::string_view version) const {
    const std::string m = marker().string();
    return "#!/bin/sh\n[ \"$1\" = --obsolete ] && exit 0\nprintf '%s\\n' " + std::string(version) + " \"$" + kTriedUpdateVariable + "\" \"$" +
           kTriedReasonVariable + "\" > '" + m + ".tmp' && mv '" + m + ".tmp' '" + m + "'\n";
  }

  // Leaves `room` bytes beside what is stored now.
  void leave_room(std::size_t room) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(data().c_str(), &st), 0);
    const std::size_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    ASSERT_EQ(::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT, ("size=" + std::to_string(used + room)).c_str()), 0);
  }

  ReleaseRecord publish(const std::string& version) {
    auto entries = test::release_entries(version, program(version));
    entries.push_back({"Resources/payload", pseudo_random(kPayload, static_cast<unsigned>(std::hash<std::string>{}(version)))});
    const fs::path archive = dir_.path() / ("r-" + version + ".tar.gz");
    test::write_entries(archive, entries);
    const ReleaseRecord release = server_.publish_archive(version, archive);
    server_.publish_feed(write_feed(Feed{test::kAppId, {release}}));
    return release;
  }

  Result<UpdateManager> manager() const {
    ManagerOptions o;
    o.public_key = server_.keys().public_key;
    o.executable = root() / "current/bin/app";
    o.exit = [](int) {};
    return UpdateManager::create(server_.url(), o);
  }

  // The program's start through `current`, in a process of its own (its
  // start-up step may hand over to the helper and end, with status 0; 42 when
  // it went on as a normal start); then, when the helper took the update, the
  // program it started again. Gives the marker's lines.
  std::vector<std::string> start() {
    fs::remove(marker());
    const pid_t child = ::fork();
    if (child == 0) {
      StartupOptions o;
      o.executable = root() / "current/bin/app";
      run_startup_step(o);
      ::_exit(42);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not handed over";
    const auto until = std::chrono::steady_clock::now() + kalo::test::patient(std::chrono::seconds(20));
    while (!fs::exists(marker()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The helper has ended once the installation's lock is free.
    EXPECT_TRUE(InstallLock::take(root(), kalo::test::patient(std::chrono::seconds(20))));
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(marker()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  int fetches_of(const std::string& file) {
    int n = 0;
    for (const auto& r : server_.server().requests()) n += r.target == "/feed/" + file;
    return n;
  }

  TempDir dir_;
  test::FeedServer server_;
  test::Installed installed_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, WithRoomForFourVersionsAndAnArchiveItTakesSixUpdatesInARow) {
  // The pages of four payloads and a few dozen small files beside what 0.1.0
  // and the helper use: without old versions removed the fourth update fails.
  ASSERT_NO_FATAL_FAILURE(leave_room(4 * kPayload + 48 * kPage));
  for (const char* version : {"0.2.0", "0.3.0", "0.4.0", "0.5.0", "0.6.0", "0.7.0"}) {
    const ReleaseRecord release = publish(version);
    auto m = manager();
    ASSERT_TRUE(m) << version << ": " << m.error();
    auto found = m->check();
    ASSERT_TRUE(found && found->release) << version << ": " << (found ? "nothing found" : found.error());
    const Status downloaded = m->download(*found->release, make_progress_channel().first);
    ASSERT_TRUE(downloaded) << version << ": " << downloaded.error();
    const auto ran = start();
    ASSERT_FALSE(ran.empty()) << version;
    ASSERT_EQ(ran[0], version) << version << ": not applied: " << (ran.size() > 2 ? ran[2] : "");
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions") / version);
  }
  std::set<std::string> versions;
  for (const auto& e : fs::directory_iterator(root() / "versions")) versions.insert(e.path().filename().string());
  EXPECT_EQ(versions, (std::set<std::string>{"0.6.0", "0.7.0"}));
  EXPECT_FALSE(fs::exists(root() / "packages" / "pending.json"));
}

TEST_F(SmallDisk, AFullDiskIsNamedInTheRetryTextAndTheWaitingArchiveIsNotFetchedAgain) {
  // The archive fits, its extraction beside it does not.
  ASSERT_NO_FATAL_FAILURE(leave_room(kPayload + kPayload / 2));
  const ReleaseRecord release = publish("0.2.0");
  ASSERT_TRUE(manager()->download(release, make_progress_channel().first));

  // The helper cannot apply it and starts 0.1.0 again, telling it why.
  const auto ran = start();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], "0.1.0");
  EXPECT_EQ(ran[1], "0.2.0");
  const std::string reason = ran[2];
  EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;

  // That run's update check, in a process of its own as the program's run is.
  const fs::path said = dir_.path() / "check";
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kTriedUpdateVariable, ran[1].c_str(), 1);
    ::setenv(kTriedReasonVariable, reason.c_str(), 1);
    StartupOptions o;
    o.executable = root() / "current/bin/app";
    o.exit = [](int) { ::_exit(43); };
    run_startup_step(o);
    auto checked = manager()->check();
    test::write_text(said, checked ? "no error" : checked.error());
    // A later download of the same release keeps the waiting archive.
    ::_exit(manager()->download(release, make_progress_channel().first) ? 0 : 44);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::read_text(said),
            "Version 0.2.0 could not be installed in this run: " + reason + "; it is tried again at the next start");
  EXPECT_EQ(fetches_of(release.file), 1);

  // Space freed: the next start applies the same archive.
  ASSERT_NO_FATAL_FAILURE(leave_room(4 * kPayload));
  const auto again = start();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], "0.2.0");
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.2.0"));
}

}  // namespace
}  // namespace kalo::updates
