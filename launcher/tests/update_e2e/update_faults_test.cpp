// End to end with the real launcher and helper: a damaged or crashing helper,
// a start by another user (root, as under sudo) before the owner's, and a
// `current` that became a real folder never leave the launcher stuck, and
// nothing the other user does leaves files the owner cannot replace.
#include <sys/stat.h>

#include "update_e2e_fixture.hpp"

namespace kalo::launcher {
namespace {

using namespace e2e;
using updates::test::read_text;
using updates::test::TempDir;
using updates::test::write_text;

constexpr const char* kCrashingHelper = "#!/bin/sh\nkill -SEGV $$\n";
constexpr uid_t kUser = 65534;

class UpdateFaults : public UpdateEndToEnd {
 protected:
  // No stalled server here: a busy machine must not end a download.
  UpdateFaults() { low_speed_seconds_ = "30"; }
  fs::path helper() const { return root() / "helper/kalo-update-helper"; }
  fs::path own_helper() const { return root() / "versions/0.1.0/bin/kalo-update-helper"; }
  // 0.2.0 downloaded and waiting, as a run that ended before its restart leaves it.
  void make_waiting() {
    const fs::path waiting = root() / "packages" / (std::string(kId) + "-0.2.0.tar.gz");
    fs::copy_file(archive("0.2.0"), waiting);
    const auto digest = *updates::digest_file(waiting);
    ASSERT_TRUE(updates::write_waiting(*updates::open_layout(root()),
                                       updates::ReleaseRecord{"0.2.0", waiting.filename().string(), digest.size, digest.sha256}));
  }
  // Paths under folder whose owner is not uid.
  static std::vector<std::string> not_owned_by(const fs::path& folder, uid_t uid) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) found.push_back(fs::relative(e.path(), folder));
    }
    return found;
  }
};

TEST_F(UpdateFaults, AHelperCopyThatIsEmptyOrMissingIsRepairedAndTheUpdateApplies) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"emptied", [&] { fs::resize_file(helper(), 0); }},
      {"missing", [&] { fs::remove(helper()); }},
      {"not executable", [&] { fs::permissions(helper(), fs::perms(0644)); }},
  };
  for (const auto& [what, arrange] : cases) {
    if (current() != "versions/0.1.0") {
      // Each case from 0.1.0 again.
      fs::remove_all(data());
      ASSERT_EQ(tool({"install", archive("0.1.0").string(), data().string()}, io()), 0);
    }
    arrange();
    ProgramRun r = launch();
    ASSERT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << what << "\n" << r.out << r.err;
    EXPECT_EQ(current(), "versions/0.2.0") << what << "\n" << r.err;
    EXPECT_TRUE(read_text(helper()) == read_text(KALO_UPDATE_HELPER)) << what;
    EXPECT_EQ(count(r.out, "🚀 Application starting..."), 2u) << what << "\n" << r.out;
  }
}

TEST_F(UpdateFaults, AHelperThatCrashesGetsTheUpdateOnceThenTheInstalledVersionRunsAgain) {
  write_text(helper(), kCrashingHelper, fs::perms(0755));
  write_text(own_helper(), kCrashingHelper, fs::perms(0755));
  // Found, downloaded and handed over; the helper dies, nothing restarts.
  ProgramRun first = launch();
  ASSERT_FALSE(first.timed_out) << first.out << first.err;
  EXPECT_EQ(first.exits, std::vector<int>{0}) << first.out << first.err;
  EXPECT_NE(first.out.find("✅ Download complete. Restarting to apply update...\n"), std::string::npos) << first.out;
  // The next start gives the update up with one line and runs as usual; the
  // release is not downloaded again.
  for (int start = 0; start < 2; ++start) {
    ProgramRun r = launch();
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exits, std::vector<int>{0}) << start << "\n" << r.out << r.err;
    EXPECT_EQ(count(r.err, "❌ kalo update: version 0.2.0 is given up"), start == 0 ? 1u : 0u) << start << "\n" << r.err;
    EXPECT_NE(r.err.find("❌ Error checking for updates: Version 0.2.0 could not be installed before"), std::string::npos)
        << start << "\n" << r.err;
    EXPECT_NE(r.out.find("🚪 No tray mode."), std::string::npos) << start << "\n" << r.out;
    EXPECT_EQ(count(r.out, kill_line()), 1u) << start << "\n" << r.out;
    EXPECT_EQ(current(), "versions/0.1.0");
    EXPECT_FALSE(fs::exists(root() / "packages/pending.json")) << start;
  }
}

TEST_F(UpdateFaults, AStartAsRootLeavesTheUsersInstallationToTheUserWhoseNextStartUpdates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  // The user's installation, reachable by the user; the dummy program too.
  for (fs::path p = dir_.path(); p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      if (p == dir_.path() || p == suite_dir_->path()) continue;
      GTEST_SKIP() << p << " cannot be searched by other users";
    }
  }
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(suite_dir_->path(), fs::perms(0755));
  make_waiting();
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), kUser, kUser), 0);

  ProgramRun as_root = launch();
  ASSERT_FALSE(as_root.timed_out) << as_root.out << as_root.err;
  EXPECT_EQ(as_root.exits, std::vector<int>{0}) << as_root.out << as_root.err;
  EXPECT_EQ(count(as_root.err, "⚠️"), 1u) << as_root.err;
  EXPECT_NE(as_root.err.find("⚠️  Failed to initialise the kalo update framework's UpdateManager. Error: The installation in " +
                             root().string() + " belongs to user 65534"),
            std::string::npos)
      << as_root.err;
  EXPECT_NE(as_root.out.find("🚪 No tray mode."), std::string::npos) << as_root.out;
  EXPECT_EQ(current(), "versions/0.1.0");
  EXPECT_EQ(not_owned_by(root(), kUser), std::vector<std::string>{}) << "left by root";
  EXPECT_TRUE(fs::exists(root() / "packages/pending.json"));

  for (pid_t pid : processes_named(dummy_)) ::kill(pid, SIGKILL);
  ProgramRun as_user = launch_with({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                    installed_program().string()});
  ASSERT_FALSE(as_user.timed_out) << as_user.out << as_user.err;
  EXPECT_EQ(as_user.exits, (std::vector<int>{0, 0})) << as_user.out << as_user.err;
  EXPECT_EQ(current(), "versions/0.2.0") << as_user.err;
  EXPECT_EQ(count(as_user.out, "🚀 Application starting..."), 2u) << as_user.out;
  EXPECT_FALSE(fs::exists(root() / "packages/pending.json"));
  EXPECT_EQ(not_owned_by(root(), kUser), std::vector<std::string>{});
}

TEST_F(UpdateFaults, ACurrentThatIsARealFolderIsMovedAsideAndTheUpdateApplies) {
  // A backup restored without its links.
  fs::remove(root() / "current");
  fs::copy(root() / "versions/0.1.0", root() / "current", fs::copy_options::recursive);
  ProgramRun r = launch();
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_NE(r.err.find("`current` named no complete version; it now names versions/0.1.0"), std::string::npos) << r.err;
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_NE(r.out.find("📦 Update available: 0.2.0\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(current(), "versions/0.2.0");
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path().filename().string().starts_with("current.folder-")) ++aside;
  EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace kalo::launcher
