// Both install commands, run as programs, over an installed version: an older
// one is refused with a clear error and changes nothing, unless it is forced;
// the folder of the newer one that stays then never blocks its update.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "../../support/tests/run_command.hpp"
#include "kalo/updates/installation.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(InstallOverAnInstalledVersion, AnOlderOneIsRefusedUnlessForced) {
  struct Case {
    const char* what;
    const char* tool;
    const char* installed;
    const char* given;
    bool force;
    bool refused;
  };
  // The installed version's pre-release ranks below it and is refused; the same version again is
  // not refused.
  const Case cases[] = {
      {"older", KALO_RELEASE_TOOL, "0.2.0", "0.1.0", false, true},
      {"older, forced", KALO_RELEASE_TOOL, "0.2.0", "0.1.0", true, false},
      {"the installed version's pre-release", KALO_RELEASE_TOOL, "0.2.0", "0.2.0-rc.1", false, true},
      {"the same version again", KALO_RELEASE_TOOL, "0.2.0", "0.2.0", false, false},
      {"newer", KALO_RELEASE_TOOL, "0.1.0", "0.2.0", false, false},
      {"older, by the helper", KALO_UPDATE_HELPER, "0.2.0", "0.1.0", false, true},
      {"older, by the helper, forced", KALO_UPDATE_HELPER, "0.2.0", "0.1.0", true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    // Builds "tool install [--force] archive data" and runs it as a separate program.
    auto install = [&](const std::string& version, bool force) {
      const fs::path archive = dir.path() / ("release-" + version + ".tar.gz");
      test::write_entries(archive, test::release_entries(version, "#!/bin/sh\n"));
      std::vector<std::string> argv{c.tool, "install"};
      if (force) argv.emplace_back("--force");
      argv.insert(argv.end(), {archive.string(), data.string()});
      return kalo::test::run_command(argv, true);
    };
    const auto first = install(c.installed, false);
    ASSERT_EQ(first.status, 0) << c.what << ": " << first.output;
    const auto second = install(c.given, c.force);
    // current is read after the second run in both branches.
    const fs::path current = fs::read_symlink(data / test::kAppId / "current");
    if (c.refused) {
      EXPECT_EQ(second.status, 1) << c.what;
      // The message names both versions, the application folder and the flag that overrides the
      // refusal.
      EXPECT_NE(second.output.find("Version " + std::string(c.given) + " is older than the installed version " +
                                   c.installed + " in " + (data / test::kAppId).string() +
                                   "; it is not installed (--force installs it all the same)"),
                std::string::npos)
          << c.what << ": " << second.output;
      EXPECT_EQ(current, fs::path("versions") / c.installed) << c.what;
      // A refused version leaves no folder of its own.
      EXPECT_FALSE(fs::exists(data / test::kAppId / "versions" / c.given)) << c.what;
    } else {
      EXPECT_EQ(second.status, 0) << c.what << ": " << second.output;
      EXPECT_EQ(current, fs::path("versions") / c.given) << c.what;
    }
  }
}

// An older version forced over a newer one leaves the newer one's folder (it
// is newer than current). When the newer one comes as an update, its apply
// replaces that folder whatever the modes inside it; a folder that will not
// go is the disk's fault, never the release's. As an ordinary user when the
// test runs as root, which ignores modes.
TEST(InstallOverAnInstalledVersion, TheFolderANewerVersionLeftIsReplacedWhenItIsApplied) {
  struct Case {
    const char* what;
    bool as_user;
    bool root_owned;  // a subfolder its owner may not change: it stays
  };
  const Case cases[] = {
      {"a read-only subfolder", false, false},
      {"a read-only subfolder, by an ordinary user", true, false},
      {"a subfolder of another user's", true, true},
  };
  // Running as root decides which cases can be arranged.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.root_owned && !root) continue;  // needs root to arrange
    TempDir dir;
    const test::ReachableByOthers open(dir.path());
    // GTEST_SKIP ends the whole test, so the cases after this one do not run either.
    if (root && c.as_user && !open.reachable()) GTEST_SKIP() << dir.path() << " is closed to other users";
    auto as = [&](std::vector<std::string> argv) { return c.as_user ? test::as_ordinary_user(std::move(argv)) : argv; };
    // Hands paths to the ordinary user only when root runs a case as that user; lchown does not
    // follow a link.
    auto own = [&](const fs::path& path) {
      if (root && c.as_user) {
        ASSERT_EQ(::lchown(path.c_str(), test::kOrdinaryUser, test::kOrdinaryUser), 0);
      }
    };
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    own(data);
    const fs::path root_folder = data / test::kAppId;
    auto archive = [&](const std::string& version) {
      const fs::path path = dir.path() / ("release-" + version + ".tar.gz");
      test::write_entries(path, test::release_entries(version, "#!/bin/sh\n"));
      return path;
    };
    // Installs 0.4.0 and then forces 0.3.0 over it, which leaves versions/0.4.0 behind.
    for (const auto& argv : {std::vector<std::string>{KALO_RELEASE_TOOL, "install", archive("0.4.0"), data},
                             std::vector<std::string>{KALO_RELEASE_TOOL, "install", "--force", archive("0.3.0"), data}}) {
      const auto run = kalo::test::run_command(as(argv), true);
      ASSERT_EQ(run.status, 0) << c.what << ": " << run.output;
    }
    const fs::path left = root_folder / "versions/0.4.0";
    ASSERT_TRUE(fs::exists(left / "manifest.json")) << c.what;
    const fs::path sealed = left / "Resources/sealed";
    // The subfolder is made by the test; in the root_owned case it stays root's, out of the
    // ordinary user's reach.
    test::write_text(sealed / "inside", "x");
    if (!c.root_owned) {
      own(sealed);
      own(sealed / "inside");
      // Mode 0555 takes write away from the subfolder, so its file cannot be removed until the
      // mode is changed.
      fs::permissions(sealed, fs::perms(0555));
    }
    // 0.4.0 downloaded and waiting.
    const fs::path waiting = root_folder / "packages/kalo-test-app-0.4.0.tar.gz";
    // The same 0.4.0 archive is put in packages and recorded as waiting, as if it had been
    // downloaded.
    fs::copy_file(archive("0.4.0"), waiting);
    const auto digest = *digest_file(waiting);
    ASSERT_TRUE(write_waiting(*open_layout(root_folder),
                              ReleaseRecord{"0.4.0", waiting.filename(), digest.size, digest.sha256}));
    // The waiting archive and the pending record belong to whoever runs the helper, so it can
    // change them.
    own(waiting);
    own(root_folder / "packages" / std::string(kPendingFileName));

    // A child that exits at once and is reaped gives a pid that no running process holds any more.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const auto run = kalo::test::run_command(
        as({KALO_UPDATE_HELPER, "apply", root_folder.string(), std::to_string(gone), dir.path().string(), "--"}), true);
    const fs::path current = fs::read_symlink(root_folder / "current");
    // In no case is a failed file written: a folder that will not go is the disk's fault.
    EXPECT_FALSE(fs::exists(root_folder / "packages" / std::string(kFailedFileName))) << c.what << ": " << run.output;
    // When the folder stays, apply reports it, current stays at 0.3.0 and the update keeps
    // waiting.
    if (c.root_owned) {
      EXPECT_NE(run.output.find("the update was not applied: Cannot remove the earlier folder of version 0.4.0: "
                                "Permission denied (os error 13)"),
                std::string::npos)
          << c.what << ": " << run.output;
      EXPECT_EQ(current, fs::path("versions/0.3.0")) << c.what;
      EXPECT_TRUE(fs::exists(root_folder / "packages" / std::string(kPendingFileName))) << c.what << ": tried again";
      continue;
    }
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.output;
    EXPECT_EQ(current, fs::path("versions/0.4.0")) << c.what << ": " << run.output;
    EXPECT_FALSE(fs::exists(sealed)) << c.what;
    // The folder put in place of the old one passes the application's version folder check.
    EXPECT_TRUE(check_version_folder(left, test::kAppId)) << c.what;
    EXPECT_FALSE(fs::exists(root_folder / "packages" / std::string(kPendingFileName))) << c.what;
  }
}

}  // namespace
}  // namespace kalo::updates
