// The packages folder over many updates: an archive that no record names goes
// at the next download or apply, a waiting archive is not fetched twice,
// temporary records of a killed writer go at the next start, and whatever sits
// in the download lock's place is moved aside.
#include <gtest/gtest.h>

#include <set>

#include "../src/download_lock.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kArchive2 = "kalo-test-app-0.2.0.tar.gz";
const std::string kArchive3 = "kalo-test-app-0.3.0.tar.gz";
const std::string kLock(kLockFileName);
const std::string kPending(kPendingFileName);
// Moved-aside names carry a varying suffix, so `entries_of` reports every one of them under this
// single pattern.
const std::string kAside = kLock + ".aside-*";

// The folder's entries; what was moved aside from the lock's place by one name.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    names.insert(name.starts_with(kLock + ".aside-") ? kAside : name);
  }
  return names;
}

// Installs 0.1.0 and publishes signed 0.2.0 and 0.3.0 archives on a feed server, keeping each
// release record by version for downloads.
struct Packages {
  Packages() : installed(test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n")) {
    for (const char* version : {"0.2.0", "0.3.0"}) {
      const fs::path archive = dir.path() / (std::string("r-") + version + ".tar.gz");
      test::write_entries(archive, test::release_entries(version, "#!/bin/sh\n"));
      releases[version] = server.publish_archive(version, archive);
    }
  }
  UpdateManager manager() {
    ManagerOptions o;
    o.public_key = server.keys().public_key;
    o.executable = installed.exe;
    // A no-op `exit` keeps the manager from ending the test process.
    o.exit = [](int) {};
    // Each call builds a fresh manager; the `*` takes its creation as having succeeded.
    return *UpdateManager::create(server.url(), o);
  }
  // Only the sender is kept; the receiver is dropped, so progress is not read here.
  Status download(const char* version) { return manager().download(releases[version], make_progress_channel().first); }
  fs::path packages() const { return installed.layout.packages(); }
  int requests_of(const std::string& file) {
    int n = 0;
    // The comparison adds 1 per matching request, which counts fetches of one archive.
    for (const auto& r : server.server().requests()) n += r.target == "/feed/" + file;
    return n;
  }

  TempDir dir;
  test::FeedServer server;
  test::Installed installed;
  std::map<std::string, ReleaseRecord> releases;
};

TEST(PackagesFolder, ArchivesThatNoRecordNamesGoAndAWaitingOneIsNotFetchedAgain) {
  struct Case {
    const char* what;
    std::function<void(Packages&)> arrange;
    std::function<Status(Packages&)> act;
    std::set<std::string> left;
    int fetches_of_0_2_0;
  };
  auto download = [](const char* version) { return [version](Packages& p) { return p.download(version); }; };
  auto apply = [](Packages& p) { return apply_pending_update(p.installed.layout); };
  // Its ASSERT can only return from the lambda, which is why the loop checks for a fatal failure
  // after `arrange`.
  auto downloaded = [](const char* version) { return [version](Packages& p) { ASSERT_TRUE(p.download(version)); }; };
  auto orphan = [](Packages& p) { test::write_text(p.packages() / "kalo-test-app-0.1.5.tar.gz", "an older download"); };
  const Case cases[] = {
      {"a newer download replaces the waiting one and its archive", downloaded("0.2.0"), download("0.3.0"),
       {kLock, kPending, kArchive3}, 1},
      {"an unrecorded archive goes at the next download; a temporary record stays for the start",
       [&](Packages& p) {
         orphan(p);
         // A temporary record is not touched by a download; only a start removes such records.
         test::write_text(p.packages() / (kPending + ".tmp-Ab12Cd"), "being written");
       },
       download("0.2.0"), {kLock, kPending, kArchive2, kPending + ".tmp-Ab12Cd"}, 1},
      {"an unrecorded archive goes at the next apply",
       [&](Packages& p) {
         downloaded("0.2.0")(p);
         orphan(p);
       },
       apply, {kLock}, 1},
      {"a record that cannot be read keeps every archive",
       [&](Packages& p) {
         orphan(p);
         // With a record that cannot be read, it is unknown which archives are in use, so every
         // one is kept, including the orphan.
         test::write_text(p.installed.layout.failed_file(), "not a record");
       },
       download("0.2.0"), {kLock, kPending, kArchive2, "failed.json", "kalo-test-app-0.1.5.tar.gz"}, 1},
      {"a waiting archive that verifies is not fetched again", downloaded("0.2.0"), download("0.2.0"),
       {kLock, kPending, kArchive2}, 1},
      {"a waiting archive damaged since is fetched again",
       [&](Packages& p) {
         downloaded("0.2.0")(p);
         // The overwritten archive no longer matches its recorded digest, so downloading 0.2.0
         // again makes a second request.
         test::write_text(p.packages() / kArchive2, "damaged");
       },
       download("0.2.0"), {kLock, kPending, kArchive2}, 2},
      {"a folder in the lock's place is moved aside and the download goes on",
       [](Packages& p) { test::write_text(p.packages() / kLock / "kept", "someone's"); }, download("0.2.0"),
       {kLock, kAside, kPending, kArchive2}, 1},
  };
  for (const Case& c : cases) {
    Packages p;
    c.arrange(p);
    if (testing::Test::HasFatalFailure()) return;
    const Status s = c.act(p);
    ASSERT_TRUE(s) << c.what << ": " << s.error();
    EXPECT_EQ(entries_of(p.packages()), c.left) << c.what;
    EXPECT_EQ(p.requests_of(kArchive2), c.fetches_of_0_2_0) << c.what;
    // Whatever remains recorded as waiting must name an archive whose SHA-256 matches its record.
    if (auto waiting = read_waiting(p.installed.layout)) {
      const auto digest = digest_file(p.packages() / waiting->release.file);
      EXPECT_TRUE(digest && digest->sha256 == waiting->release.sha256) << c.what << ": the waiting archive is whole";
    }
  }
}

TEST(PackagesFolder, AWaitingArchiveThatIsNotFetchedAgainStillReportsItsProgress) {
  Packages p;
  ASSERT_TRUE(p.download("0.2.0"));
  auto [sender, receiver] = make_progress_channel();
  ASSERT_TRUE(p.manager().download(p.releases["0.2.0"], std::move(sender)));
  std::vector<int> sent;
  while (auto value = receiver.receive()) sent.push_back(*value);
  EXPECT_EQ(sent, std::vector<int>{100});
}

TEST(PackagesFolder, TemporaryRecordsOfAKilledWriterGoAtTheNextStartUnlessADownloadRuns) {
  for (const bool downloading : {false, true}) {
    Packages p;
    const std::set<std::string> stray{kPending + ".tmp-x1Y2z3", "failed.json.tmp-Q9w8E7"};
    for (const std::string& name : stray) test::write_text(p.packages() / name, "{\"app\":");
    // The download lock is held in the optional until the end of this loop pass, so it stays taken
    // for the whole start-up step.
    std::optional<Result<detail::DownloadLock>> held;
    if (downloading) {
      held.emplace(detail::DownloadLock::take(p.installed.layout.lock_file()));
      ASSERT_TRUE(*held);
    }
    StartupOptions o;
    o.executable = p.installed.exe;
    // The start must return here; an `exit` call records a failure instead of ending the test.
    o.exit = [](int) { ADD_FAILURE() << "the start ended"; };
    run_startup_step(o);
    std::set<std::string> left = entries_of(p.packages());
    // Each stray temporary is gone after a start with no download running, and stays while the
    // download lock is held.
    for (const std::string& name : stray) EXPECT_EQ(left.count(name), downloading ? 1u : 0u) << name;
  }
}

}  // namespace
}  // namespace kalo::updates
