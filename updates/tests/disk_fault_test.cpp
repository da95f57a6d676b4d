// A full disk is not a fault of the release: it is reported with the system's
// reason, leaves nothing behind and does not block the release. Small tmpfs
// mounts in this test's own mount namespace play the full disk (root only); an
// injected error of a read or a write plays a failing disk. A file that is no
// archive, or an entry larger than its file system holds, is the release's.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <iostream>
#include <memory>

#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Mounts made from here on are this process's own and vanish with it.
bool own_mount_namespace() {
  // The static makes unshare run at most once per process; later calls return the same answer. A
  // non-root process stops at the geteuid check, before unshare. Making "/" recursively private
  // keeps the test's mounts from propagating out of its namespace.
  static const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return made;
}

// Mounts a tmpfs with a size limit over a folder for the lifetime of the object.
class Tmpfs {
 public:
  // mount needs an existing target, so the folder is made first; a failed mount is only recorded,
  // and tests check mounted().
  Tmpfs(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~Tmpfs() {
    // MNT_DETACH unmounts even while something under it is still open; it is skipped when the
    // mount failed, so nothing else mounted at that path is removed.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // A remount changes the size limit in place and keeps the files, which plays space being freed.
  bool resize(std::size_t bytes) {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Fixed-seed linear congruential bytes: the same on every run, and not shrunk by gzip, so the
// archive stays about n bytes larger.
std::string pseudo_random(std::size_t n) {
  std::string s(n, '\0');
  unsigned state = 4242;
  // Each step keeps the state in unsigned arithmetic, wrapping modulo 2^32, and takes the bits
  // from 16 up, cut to one char.
  for (char& c : s) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  return s;
}

// Sizes are rounded up to whole pages of this many bytes.
constexpr std::size_t kPage = 4096;

TEST(DiskFull, AtTheWaitingRecordTheArchiveIsRemovedAndTheSystemsReasonReported) {
  if (!own_mount_namespace()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  TempDir dir;
  test::FeedServer server;
  fs::create_directories(dir.path() / "data");
  auto installed = test::install_app(dir.path() / "data", "0.1.0", "#!/bin/sh\n");
  auto entries = test::release_entries("0.2.0", "#!/bin/sh\n");
  entries.push_back({"Resources/padding", pseudo_random(200'000)});
  test::write_entries(dir.path() / "r.tar.gz", entries);
  // The record's size sets the mount below: a 205000-byte archive gives (205000 + 4095) / 4096 =
  // 51 pages, 208896 bytes.
  const ReleaseRecord release = server.publish_archive("0.2.0", dir.path() / "r.tar.gz");
  // Room for the archive's pages and not one more.
  Tmpfs packages(installed.layout.packages(), (release.size + kPage - 1) / kPage * kPage);
  ASSERT_TRUE(packages.mounted());

  ManagerOptions o;
  o.public_key = server.keys().public_key;
  o.executable = installed.exe;
  // Replaces the exit hook with one that does nothing.
  o.exit = [](int) {};
  auto result = UpdateManager::create(server.url(), o)->download(release, make_progress_channel().first);
  ASSERT_FALSE(result);
  // "No space left on device" is the system's text for ENOSPC, so the reason is passed through and
  // not replaced.
  EXPECT_NE(result.error().find("No space left on device"), std::string::npos) << result.error();
  // Only the lock file may remain, so the partly written archive is gone.
  for (const auto& e : fs::directory_iterator(installed.layout.packages()))
    EXPECT_EQ(e.path().filename(), kLockFileName) << "left behind";
}

TEST(DiskFull, AnExtractionThatRunsOutOfSpaceKeepsTheUpdateWaitingAndAppliesOnceThereIsRoom) {
  if (!own_mount_namespace()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  TempDir dir;
  // 2 << 20 is 2 MiB for the whole data folder.
  Tmpfs data(dir.path() / "data", 2 << 20);
  ASSERT_TRUE(data.mounted());
  auto installed = test::install_app(dir.path() / "data", "0.1.0", "#!/bin/sh\n");
  // The archive fits, its extraction beside it does not.
  auto entries = test::release_entries("0.2.0", "#!/bin/sh\n");
  // About 1.2 MB of padding that gzip cannot shrink: the archive fits in 2 MiB, but its extracted
  // copy beside it does not.
  entries.push_back({"Resources/padding", pseudo_random(1200'000)});
  // The archive is written straight into packages instead of being downloaded, and write_waiting
  // then records it with its digest.
  const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
  test::write_entries(archive, entries);
  const auto digest = *digest_file(archive);
  ASSERT_TRUE(write_waiting(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));

  auto full = apply_pending_update(installed.layout);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("No space left on device"), std::string::npos) << full.error();
  // current still leads to the old version after the failure.
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.1.0"));
  EXPECT_FALSE(fs::exists(installed.layout.failed_file())) << "the release is not to blame";
  EXPECT_TRUE(fs::exists(installed.layout.pending_file())) << "tried again at a later start";
  EXPECT_TRUE(fs::exists(archive));
  // Only 0.1.0's folder remains, so the half-extracted 0.2.0 was removed.
  for (const auto& e : fs::directory_iterator(installed.layout.versions()))
    EXPECT_EQ(e.path().filename(), "0.1.0") << "left behind";

  // 8 << 20 is 8 MiB, enough for the archive and its extraction.
  ASSERT_TRUE(data.resize(8 << 20));  // space freed
  auto applied = apply_pending_update(installed.layout);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.2.0"));
  EXPECT_FALSE(fs::exists(installed.layout.pending_file()));
  // The archive is removed once it is applied.
  EXPECT_FALSE(fs::exists(archive));
}

// The step whose nth block (from 0) fails with `error`; the others go on.
std::function<int(ExtractionStep)> failing(ExtractionStep step, int nth, int error = EIO) {
  // A shared counter, because every copy of the returned function must see the same count. The
  // counter advances only on calls for the chosen step, so failing(write, 1) returns 0 on the
  // first write, the error on the second, and 0 again on all later ones; 0 means no fault.
  auto seen = std::make_shared<int>(0);
  return [=](ExtractionStep s) { return s == step && (*seen)++ == nth ? error : 0; };
}

TEST(DiskOrRelease, AnErrorOfTheDiskKeepsTheUpdateWaitingAndAFaultOfTheReleaseBlocksIt) {
  auto release = test::release_entries("0.2.0", "#!/bin/sh\n");
  // Padding large enough for the extraction to take more blocks than the faults count.
  release.push_back({"Resources/padding", pseudo_random(400'000)});
  auto folder_link = release;
  // A hard link (the last field) whose target is the Resources folder.
  folder_link.push_back({"Resources/alias", "", AE_IFREG, 0644, "Resources", true});
  // Entries that declare more than a file system holds (ext4 holds 16 TiB).
  auto huge = release, past_16_tib = release;
  // 1 << 62 is 4611686018427387904 bytes, as the expected message states.
  huge.push_back(test::sparse_entry("Resources/huge", "start", la_int64_t{1} << 62));
  // 16 << 40 is 16 TiB; one byte more gives 17592186044417.
  past_16_tib.push_back(test::sparse_entry("Resources/huge", "start", (la_int64_t{16} << 40) + 1));
  struct Case {
    const char* what;
    std::vector<test::Entry> entries;
    std::function<int(ExtractionStep)> fault;
    bool blocked;
    const char* error;
    std::string bytes = {};       // the archive's bytes instead of entries
    la_int64_t declared = 0;  // skipped where the file system holds a file of this size
  };
  // blocked parts the disk's errors (the update stays waiting with its archive) from the release's
  // faults (a failed file is written and the archive removed). An injected EFBIG on a small file
  // still counts as the disk's.
  const Case cases[] = {
      {"a read of the archive fails", release, failing(ExtractionStep::read, 2), false, "Input/output error"},
      {"a write of an extracted file fails", release, failing(ExtractionStep::write, 1), false, "Input/output error"},
      {"a write of a file that fits is refused as too large", release, failing(ExtractionStep::write, 1, EFBIG), false,
       "File too large (os error 27)"},
      {"a hard link to a folder", folder_link, nullptr, true, "hard link to a folder"},
      {"no archive at all", {}, nullptr, true, "Unrecognized archive format", "these bytes are no archive\n"},
      {"a sparse entry of 2^62 bytes", huge, nullptr, true,
       "Cannot write Resources/huge: File too large (os error 27); its size of 4611686018427387904 bytes is past what "
       "the file system holds",
       {}, la_int64_t{1} << 62},
      {"a sparse entry of 16 TiB and a byte", past_16_tib, nullptr, true,
       "Cannot write Resources/huge: File too large (os error 27); its size of 17592186044417 bytes", {},
       (la_int64_t{16} << 40) + 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // declared is nonzero only for the sparse entries; where the test folder's file system can
    // hold a file that large, the write would succeed, so the case is skipped with a note instead
    // of failing.
    if (c.declared && test::file_system_holds(dir.path(), c.declared)) {
      std::cout << "skipped, the file system holds a file of " << c.declared << " bytes: " << c.what << "\n";
      continue;
    }
    auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
    const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
    // Empty bytes means the archive is built from entries; only "no archive at all" writes raw
    // text.
    if (c.bytes.empty()) test::write_entries(archive, c.entries);
    else test::write_text(archive, c.bytes);
    const auto digest = *digest_file(archive);
    ASSERT_TRUE(write_waiting(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));

    // The fault hook applies to the whole process, so it is cleared before any assertion can end
    // the test with it still set.
    set_extraction_fault_for_tests(c.fault);
    auto applied = apply_pending_update(installed.layout);
    set_extraction_fault_for_tests(nullptr);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_NE(applied.error().find(c.error), std::string::npos) << c.what << ": " << applied.error();
    EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.1.0")) << c.what;
    // A failed file exists exactly when the release is blocked, and then the pending record and
    // the archive are gone.
    EXPECT_EQ(fs::exists(installed.layout.failed_file()), c.blocked) << c.what;
    EXPECT_EQ(fs::exists(installed.layout.pending_file()), !c.blocked) << c.what;
    EXPECT_EQ(fs::exists(archive), !c.blocked) << c.what;
    for (const auto& e : fs::directory_iterator(installed.layout.versions()))
      EXPECT_EQ(e.path().filename(), "0.1.0") << c.what << ": left behind";
    if (!c.blocked) {
      // The disk works again: the same archive is applied.
      auto again = apply_pending_update(installed.layout);
      ASSERT_TRUE(again) << c.what << ": " << again.error();
      EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.2.0")) << c.what;
    }
  }
}

TEST(DiskFull, AHelperCopyThatRunsOutOfSpaceLeavesCurrentAsItWasAndIsDoneAtTheNextApply) {
  if (!own_mount_namespace()) GTEST_SKIP() << "needs root for a mount namespace of its own";
  TempDir dir;
  // 1300 << 10 is 1300 KiB.
  Tmpfs data(dir.path() / "data", 1300 << 10);
  ASSERT_TRUE(data.mounted());
  auto installed = test::install_app(dir.path() / "data", "0.1.0", "#!/bin/sh\n");
  // The archive and its extraction fit; the helper's copy beside them does not.
  const std::string helper = "#!/bin/sh\n#" + pseudo_random(500'000) + "\n";
  // The helper above hides its half-megabyte of random bytes in a shell comment line, so it stays
  // a valid script while the archive and its extraction fit and the helper's copy beside them does
  // not.
  auto entries = test::release_entries("0.2.0", "#!/bin/sh\n");
  entries.push_back({"bin/kalo-update-helper", helper, AE_IFREG, 0755});
  const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
  test::write_entries(archive, entries);
  const auto digest = *digest_file(archive);
  ASSERT_TRUE(write_waiting(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));

  auto full = apply_pending_update(installed.layout);
  ASSERT_FALSE(full);
  // The whole message is checked, including "(os error 28)", the number of ENOSPC.
  EXPECT_EQ(full.error(), "Cannot install the update helper: No space left on device (os error 28)");
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.1.0")) << "reported as not applied";
  EXPECT_TRUE(fs::exists(installed.layout.pending_file())) << "tried again at a later start";
  EXPECT_FALSE(fs::exists(installed.layout.failed_file()));
  // The helper's .new copy is not left behind after the failure.
  EXPECT_FALSE(fs::exists(installed.layout.helper().string() + ".new"));

  ASSERT_TRUE(data.resize(8 << 20));
  // A stale .new file is planted before the retry: afterwards the helper holds the release's
  // contents and the .new file is gone.
  test::write_text(installed.layout.helper().string() + ".new", "left by a killed copy");
  auto applied = apply_pending_update(installed.layout);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.2.0"));
  EXPECT_EQ(test::read_text(installed.layout.helper()), helper) << "the release's own helper";
  EXPECT_FALSE(fs::exists(installed.layout.helper().string() + ".new"));
}

}  // namespace
}  // namespace kalo::updates
