// Old versions over many updates: the current version and the one before it
// stay, every older one is called with the obsolete argument from its own
// folder and then removed; a folder that will not go holds up no start and goes
// at the next update.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "../../support/tests/patience.hpp"
#include "kalo/updates/housekeeping.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A version's program: an obsolete call appends "<its arguments> <its folder>"
// to the log (and, with `hang`, then never ends); any other start writes the
// version to the marker.
std::string program(const fs::path& marker, const fs::path& log, std::string_view version, bool hang = false) {
  return "#!/bin/sh\nif [ \"$1\" = --obsolete ]; then\n  echo \"$1 $2 $(cd \"$(dirname \"$0\")/..\" && pwd)\" >> '" +
         log.string() + "'\n" + (hang ? "  exec sleep 1000\n" : "") + "  exit 0\nfi\necho " + std::string(version) +
         " > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A version folder written as an extraction leaves it.
void make_version(const fs::path& root, const std::string& version, const std::string& program_text) {
  const fs::path folder = root / "versions" / version;
  test::write_text(folder / "manifest.json", write_manifest(Manifest{test::kAppId, version, "bin/app"}));
  test::write_text(folder / "bin/app", program_text, fs::perms(0755));
  test::write_text(folder / "Resources/appsettings.json", "{}");
}

TEST(ObsoleteVersions, OnlyCurrentAndTheNewestCompleteOneBelowItStay) {
  struct Case {
    const char* what;
    std::vector<std::string> versions;
    std::string current;
    std::function<void(const fs::path& root, const fs::path& outside)> arrange;
    std::set<std::string> left;
    std::vector<std::string> called;  // in this order
  };
  const Case cases[] = {
      {"older ones go, by version order and not by name",
       {"0.8.0", "0.9.0", "0.10.0"}, "0.10.0", nullptr, {"0.9.0", "0.10.0"}, {"0.8.0"}},
      {"a pre-release is older than its release",
       {"0.9.0", "1.0.0-rc.1", "1.0.0"}, "1.0.0", nullptr, {"1.0.0-rc.1", "1.0.0"}, {"0.9.0"}},
      {"a broken folder is no fallback and is removed without a call",
       {"0.1.0", "0.2.0", "0.3.0"}, "0.3.0",
       [](const fs::path& root, const fs::path&) { fs::remove(root / "versions/0.2.0/manifest.json"); },
       {"0.1.0", "0.3.0"}, {}},
      {"newer versions, other names and links stay; a link is not followed",
       {"0.1.0", "0.2.0", "0.3.0", "0.4.0"}, "0.3.0",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "versions/notes");
         fs::create_directory_symlink(outside, root / "versions/0.0.1");
       },
       {"0.0.1", "0.2.0", "0.3.0", "0.4.0", "notes"}, {"0.1.0"}},
      {"nothing goes beside a current that is not whole",
       {"0.1.0", "0.2.0", "0.3.0"}, "0.3.0",
       [](const fs::path& root, const fs::path&) { fs::remove(root / "versions/0.3.0/bin/app"); },
       {"0.1.0", "0.2.0", "0.3.0"}, {}},
      {"several old ones go at once, newest first",
       {"0.1.0", "0.2.0", "0.3.0", "0.4.0"}, "0.4.0", nullptr, {"0.3.0", "0.4.0"}, {"0.2.0", "0.1.0"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / test::kAppId;
    const fs::path log = dir.path() / "obsolete.log";
    const fs::path outside = dir.path() / "outside";
    test::write_text(outside / "kept", "not ours");
    for (const std::string& v : c.versions) make_version(root, v, program(dir.path() / "ran", log, v));
    ASSERT_TRUE(swap_current(root, c.current)) << c.what;
    const fs::path real_root = fs::canonical(root);  // as the called program sees its folder
    if (c.arrange) c.arrange(root, outside);

    remove_obsolete_versions(root, test::kAppId);
    EXPECT_EQ(entries_of(root / "versions"), c.left) << c.what;
    std::vector<std::string> expected;
    for (const std::string& v : c.called) expected.push_back("--obsolete " + v + " " + (real_root / "versions" / v).string());
    EXPECT_EQ(lines_of(log), expected) << c.what;
    EXPECT_EQ(test::read_text(outside / "kept"), "not ours") << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "ran")) << c.what << ": only obsolete calls run";
  }
}

TEST(ObsoleteVersions, ACallThatNeverEndsIsEndedAndTheFolderRemovedAllTheSame) {
  TempDir dir;
  const fs::path root = dir.path() / test::kAppId;
  const fs::path log = dir.path() / "obsolete.log";
  make_version(root, "0.1.0", program(dir.path() / "ran", log, "0.1.0", true));
  make_version(root, "0.2.0", program(dir.path() / "ran", log, "0.2.0"));
  make_version(root, "0.3.0", program(dir.path() / "ran", log, "0.3.0"));
  ASSERT_TRUE(swap_current(root, "0.3.0"));
  const auto limit = std::chrono::milliseconds(500);
  const auto started = std::chrono::steady_clock::now();
  remove_obsolete_versions(root, test::kAppId, limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit + kalo::test::patient(std::chrono::seconds(2)));
  EXPECT_EQ(entries_of(root / "versions"), (std::set<std::string>{"0.2.0", "0.3.0"}));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "the ended call was collected";
}

// An installation of 0.1.0 with the real helper, updated through the start-up
// step's hand-over as a program start does it.
class SuccessiveUpdates : public ::testing::Test {
 protected:
  SuccessiveUpdates() : installed_(test::install_app(dir_.path(), "0.1.0", version_program("0.1.0"), KALO_UPDATE_HELPER)) {}

  fs::path root() const { return installed_.layout.root; }
  fs::path log() const { return dir_.path() / "obsolete.log"; }
  fs::path marker() const { return dir_.path() / "ran"; }
  std::string version_program(std::string_view version) const { return program(marker(), log(), version); }

  // Waits, as long as a busy machine needs, for `done`.
  static bool wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kalo::test::patient(std::chrono::seconds(20));
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Downloads are not the matter here: the archive is placed and recorded, the
  // program started through `current` hands it over, and the helper applies it
  // and starts the new version.
  void update_to(const std::string& version) {
    auto layout = open_layout(root());
    ASSERT_TRUE(layout);
    const fs::path archive = layout->packages() / ("kalo-test-app-" + version + ".tar.gz");
    test::write_entries(archive, test::release_entries(version, version_program(version)));
    const auto digest = *digest_file(archive);
    ASSERT_TRUE(write_waiting(*layout, ReleaseRecord{version, archive.filename(), digest.size, digest.sha256}));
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
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << version << ": not handed over";
    ASSERT_TRUE(wait_until([&] { return test::read_text(marker()) == version + "\n"; })) << version << ": not started";
    // The helper has ended once the installation's lock is free.
    ASSERT_TRUE(InstallLock::take(root(), kalo::test::patient(std::chrono::seconds(20)))) << version;
  }

  std::vector<std::string> called(std::initializer_list<const char*> versions) const {
    std::vector<std::string> lines;
    for (const char* v : versions)
      lines.push_back(std::string("--obsolete ") + v + " " + (fs::canonical(root()) / "versions" / v).string());
    return lines;
  }

  TempDir dir_;
  test::Installed installed_;
};

TEST_F(SuccessiveUpdates, FiveUpdatesKeepTwoVersionsAndCallEachOlderOneObsoleteOnce) {
  const char* versions[] = {"0.2.0", "0.3.0", "0.4.0", "0.5.0", "0.6.0"};
  std::vector<std::set<std::string>> after;
  for (const char* v : versions) {
    ASSERT_NO_FATAL_FAILURE(update_to(v));
    after.push_back(entries_of(root() / "versions"));
  }
  EXPECT_EQ(after[0], (std::set<std::string>{"0.1.0", "0.2.0"}));
  EXPECT_EQ(after[1], (std::set<std::string>{"0.2.0", "0.3.0"}));
  EXPECT_EQ(after[4], (std::set<std::string>{"0.5.0", "0.6.0"}));
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.6.0"));
  EXPECT_EQ(lines_of(log()), called({"0.1.0", "0.2.0", "0.3.0", "0.4.0"}));
  EXPECT_EQ(entries_of(root() / "packages"), (std::set<std::string>{std::string(kLockFileName)}));
  // The first version's helper stays the installation's, now outside every version folder.
  EXPECT_EQ(test::read_text(root() / "helper/kalo-update-helper"), test::read_text(KALO_UPDATE_HELPER));
}

TEST_F(SuccessiveUpdates, AFolderThatCannotBeRemovedHoldsUpNoStartAndGoesAtTheNextUpdate) {
  // A mount inside the folder plays what will not go (EBUSY).
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  const fs::path busy = root() / "versions/0.1.0/Resources";
  ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=64k"), 0);
  ASSERT_NO_FATAL_FAILURE(update_to("0.2.0"));
  ASSERT_NO_FATAL_FAILURE(update_to("0.3.0"));  // started although 0.1.0 stays
  EXPECT_EQ(entries_of(root() / "versions"), (std::set<std::string>{"0.1.0", "0.2.0", "0.3.0"}));
  ::umount2(busy.c_str(), MNT_DETACH);
  ASSERT_NO_FATAL_FAILURE(update_to("0.4.0"));
  EXPECT_EQ(entries_of(root() / "versions"), (std::set<std::string>{"0.3.0", "0.4.0"}));
  // 0.1.0 was called when its removal was tried first; what was left of it is no version to call.
  EXPECT_EQ(lines_of(log()), called({"0.1.0", "0.2.0"}));
}

}  // namespace
}  // namespace kalo::updates
