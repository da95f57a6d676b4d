// The waiting update applied by the real helper: the program's process ends,
// the helper swaps the version and starts the program again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kalo/test/wait.hpp"
#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A restarted program writes its marker file.
bool restarted(const fs::path& marker) {
  // Polls every 20 ms for up to 10 seconds. The restarted program is started by the helper, not by
  // a process this test waits on, so its marker can appear only after the child has already ended.
  return kalo::test::wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(10),
                                std::chrono::milliseconds(20));
}

// One release to apply, with the expected outcome: the target of the current link, and the version
// the restarted program writes as the first line of its marker.
struct ApplyCase {
  const char* what;
  // Builds the archive entries from the marker path, so the release's own program writes to the
  // same marker the test watches.
  std::function<std::vector<test::Entry>(const fs::path& marker)> entries;
  const char* expected_current;
  const char* restarted_version;
};

// Each case installs 0.1.0 with the real helper, puts a 0.2.0 archive and a waiting record in
// place, and lets a forked child run the start-up step. A good release becomes current and is
// restarted. A manifest that names 0.3.0, or an entry that leaves the folder, makes the helper
// keep 0.1.0 and restart that instead. In every case the waiting record and the archive must be
// gone afterwards.
TEST(ApplyWaitingUpdate, TheHelperSwapsAndRestartsOrKeepsTheOldVersion) {
  const ApplyCase cases[] = {
      {"good release", [](const fs::path& m) { return test::release_entries("0.2.0", test::marker_program(m, "0.2.0")); },
       "versions/0.2.0", "0.2.0"},
      {"manifest of another version",
       [](const fs::path& m) { return test::release_entries("0.3.0", test::marker_program(m, "0.3.0")); },
       "versions/0.1.0", "0.1.0"},
      {"entry leaving the folder",
       [](const fs::path& m) {
         // Starts from a good 0.2.0 release, so the only thing wrong with this archive is the
         // appended upward entry.
         auto e = test::release_entries("0.2.0", test::marker_program(m, "0.2.0"));
         e.push_back({"../../../escape", "x"});
         return e;
       },
       "versions/0.1.0", "0.1.0"},
  };
  for (const ApplyCase& c : cases) {
    TempDir dir;
    const fs::path marker = dir.path() / "restarted";
    // Passing KALO_UPDATE_HELPER installs the real helper. The 0.1.0 program also writes the
    // marker, so a restart of the old version can be told apart by its first line.
    auto installed = test::install_app(dir.path(), "0.1.0", test::marker_program(marker, "0.1.0"), KALO_UPDATE_HELPER);
    const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
    test::write_entries(archive, c.entries(marker));
    // The record carries the archive's real size and sha256, so the start-up step's own check of
    // the archive passes. The test below with mismatched records shows what happens when it does
    // not.
    const auto digest = *digest_file(archive);
    ASSERT_TRUE(write_waiting(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));

    // The space in the folder name checks that the working folder reaches the restarted program
    // intact. It appears as the second line of the marker.
    const fs::path work = dir.path() / "work folder";
    fs::create_directories(work);
    // Forked because handing over ends the process that runs the start-up step.
    const pid_t child = ::fork();
    if (child == 0) {
      // The program: its start-up step hands over to the helper and ends.
      if (::chdir(work.c_str()) != 0) ::_exit(43);
      ::setenv("KALO_TEST_MARK", "kept", 1);
      // No exit hook is set here, so a hand-over ends this child for real. The parent expects
      // status 0 from it; status 42 would mean the step returned as a normal start.
      StartupOptions o;
      o.executable = installed.exe;
      o.arguments = {"--flag", "two words"};
      run_startup_step(o);
      ::_exit(42);  // not reached when the update is handed over
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 0 shows the child handed over, even in the cases where the release is later refused.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    ASSERT_TRUE(restarted(marker)) << c.what << ": nothing was restarted";
    // The marker lists the version, the working folder, the KALO_TEST_MARK value and then each
    // argument on its own line. This shows the environment and "two words" reach the restarted
    // program as a single argument.
    EXPECT_EQ(test::read_text(marker), std::string(c.restarted_version) + "\n" + work.string() + "\nkept\n--flag\ntwo words\n")
        << c.what;
    EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path(c.expected_current)) << c.what;
    // The waiting record is removed even after a refused release; a record left behind would hand
    // over again at every start.
    EXPECT_FALSE(fs::exists(installed.layout.pending_file())) << c.what << ": the waiting update would loop";
    EXPECT_FALSE(fs::exists(archive)) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "escape")) << c.what;
    // A release that failed is remembered, so the next check does not offer it again.
    EXPECT_EQ(fs::exists(installed.layout.failed_file()), std::string(c.restarted_version) == "0.1.0") << c.what;
  }
}

// Arguments of the form --install, --updated, --obsolete or --uninstall followed by a version are
// lifecycle calls: the step calls exit with 0 and never touches the waiting record. A missing
// version, "latest" or another flag is not a lifecycle call.
TEST(StartupStep, LifecycleCallsEndTheProcessAndNothingElseRuns) {
  TempDir dir;
  // No helper is installed, since these starts never hand over.
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  // A waiting record that would be dropped if the step looked at it.
  test::write_text(installed.layout.pending_file(), "not a record");
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--install", "0.1.0"}, true},  {{"--updated", "0.2.0"}, true}, {{"--obsolete", "0.1.0"}, true},
      {{"--uninstall", "1.0.0-rc.1"}, true}, {{"--install"}, false}, {{"--install", "latest"}, false},
      {{"--other", "0.1.0"}, false},
  };
  for (const auto& [args, lifecycle] : cases) {
    int exited_with = -1;
    StartupOptions o;
    o.executable = installed.exe;
    o.arguments = args;
    // The hook records the status instead of ending the test process.
    o.exit = [&](int s) { exited_with = s; };
    if (lifecycle) {
      run_startup_step(o);
      EXPECT_EQ(exited_with, 0) << args[0];
      // The unreadable record is still present, so the step exited before reading it.
      EXPECT_TRUE(fs::exists(installed.layout.pending_file())) << args[0];
    } else {
      // Non-lifecycle arguments are checked only through is_lifecycle_call; running the step would
      // read and drop the record.
      EXPECT_FALSE(is_lifecycle_call(args)) << args[0];
    }
  }
}

// A waiting record that does not match its archive is removed together with the archive, and the
// step returns without calling exit. The cases are a sha256 of 64 'b' characters, a size one byte
// too large, and a version that is not newer than the installed 0.1.0.
TEST(StartupStep, AWaitingUpdateThatFailsItsCheckIsDroppedAndTheProgramGoesOn) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n", KALO_UPDATE_HELPER);
  const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
  test::write_entries(archive, test::release_entries("0.2.0", "#!/bin/sh\n"));
  const auto digest = *digest_file(archive);
  const ReleaseRecord cases[] = {
      {"0.2.0", archive.filename(), digest.size, std::string(64, 'b')},  // changed on disk since
      {"0.2.0", archive.filename(), digest.size + 1, digest.sha256},
      {"0.1.0", archive.filename(), digest.size, digest.sha256},  // not newer
  };
  for (const ReleaseRecord& record : cases) {
    // Written again on each pass, because the previous case removed the archive.
    test::write_entries(archive, test::release_entries("0.2.0", "#!/bin/sh\n"));
    ASSERT_TRUE(write_waiting(installed.layout, record));
    int exited_with = -1;
    StartupOptions o;
    o.executable = installed.exe;
    o.exit = [&](int s) { exited_with = s; };
    run_startup_step(o);
    // -1 means the exit hook was never called, so nothing was handed over.
    EXPECT_EQ(exited_with, -1) << record.sha256;
    EXPECT_FALSE(fs::exists(installed.layout.pending_file()));
    EXPECT_FALSE(fs::exists(archive));
  }
}


// A waiting 0.2.0 beside an installed 0.1.0 that ships the real helper.
struct Waiting {
  // Sets up the same good 0.2.0 release as the first test. EXPECT is used here, so a failed write
  // is recorded but construction goes on.
  explicit Waiting(const fs::path& marker)
      : installed(test::install_app(dir.path(), "0.1.0", test::marker_program(marker, "0.1.0"), KALO_UPDATE_HELPER)) {
    const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
    test::write_entries(archive, test::release_entries("0.2.0", test::marker_program(marker, "0.2.0")));
    const auto digest = *digest_file(archive);
    EXPECT_TRUE(write_waiting(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));
  }
  fs::path root() const { return installed.layout.root; }
  // Once the helper that holds the installation has ended.
  bool helper_gone() const { return InstallLock::take(root(), std::chrono::seconds(20)).ok(); }
  // Declared before installed, so it is built first; installed's initializer uses dir.path().
  TempDir dir;
  test::Installed installed;
};

// A start-up step in a child process of its own, as a program runs it: 0 when
// it handed the update over (the helper waits for that process to end), 42
// when it went on as a normal start. Its standard error goes to err.
int start_in_child(const fs::path& exe, const fs::path& err) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The descriptor is opened only to redirect standard error; its result is not checked.
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    StartupOptions o;
    o.executable = exe;
    run_startup_step(o);
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal yields -1, which differs from both expected results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A helper script that kills itself with SIGSEGV before doing anything.
constexpr const char* kCrashingHelper = "#!/bin/sh\nkill -SEGV $$\n";

// Each case damages the helper folder's copy of the helper in one way. The start-up step must
// still hand over, the update must be applied, and the helper file must afterwards match the real
// helper again, copied from the version's own bin/kalo-update-helper.
TEST(HelperCopy, AHelperFolderWithNoUsableHelperIsRepairedFromTheVersionsOwnCopy) {
  const std::pair<const char*, std::function<void(const fs::path& helper)>> cases[] = {
      {"missing", [](const fs::path& h) { fs::remove(h); }},
      {"empty", [](const fs::path& h) { test::write_text(h, "", fs::perms(0755)); }},
      {"not executable", [](const fs::path& h) { fs::permissions(h, fs::perms(0644)); }},
      {"crashes", [](const fs::path& h) { test::write_text(h, kCrashingHelper, fs::perms(0755)); }},
      {"no helper folder", [](const fs::path& h) { fs::remove_all(h.parent_path()); }},
  };
  for (const auto& [what, arrange] : cases) {
    TempDir scratch;
    const fs::path marker = scratch.path() / "restarted";
    Waiting w(marker);
    // "no helper folder" removes the parent of the helper path, not just the file.
    arrange(w.installed.layout.helper());
    EXPECT_EQ(start_in_child(w.installed.exe, scratch.path() / "err"), 0) << what << ": handed over";
    ASSERT_TRUE(restarted(marker)) << what << ": nothing was restarted";
    EXPECT_TRUE(test::read_text(marker).starts_with("0.2.0\n")) << what;
    EXPECT_EQ(fs::read_symlink(w.installed.layout.current_link()), fs::path("versions/0.2.0")) << what;
    EXPECT_EQ(test::read_text(w.installed.layout.helper()), test::read_text(KALO_UPDATE_HELPER)) << what;
  }
}

// With both copies crashing, the first start hands over and the helper dies. The second start
// finds the hand-over made no progress, gives the release up with one line on standard error and
// goes on. The third start is an ordinary one with no output.
TEST(HelperCopy, AHelperThatCrashesIsHandedTheUpdateOnceAndTheNextStartRunsNormally) {
  TempDir scratch;
  const fs::path marker = scratch.path() / "restarted";
  Waiting w(marker);
  // Both copies crash: nothing can apply the update.
  test::write_text(w.installed.layout.helper(), kCrashingHelper, fs::perms(0755));
  // The version's own copy, which the previous test shows is used to repair the helper folder.
  test::write_text(w.installed.layout.version_folder("0.1.0") / "bin/kalo-update-helper", kCrashingHelper, fs::perms(0755));
  std::vector<int> exits;
  std::vector<std::string> errors;
  for (int start = 0; start < 3; ++start) {
    // Each start begins only once the lock is free again, so it never meets the previous crashed
    // hand-over still holding the installation.
    ASSERT_TRUE(w.helper_gone()) << start;
    int exited_with = -1;
    StartupOptions o;
    o.executable = w.installed.exe;
    o.exit = [&](int s) { exited_with = s; };
    // The step runs in this process, with an exit hook, so gtest can capture its standard error
    // directly.
    testing::internal::CaptureStderr();
    run_startup_step(o);
    errors.push_back(testing::internal::GetCapturedStderr());
    exits.push_back(exited_with);
  }
  // Handed over once; then given up as failed with one line, and normal starts.
  EXPECT_EQ(exits, (std::vector<int>{0, -1, -1}));
  EXPECT_EQ(errors[1], "❌ kalo update: version 0.2.0 is given up: its update helper ended before it began\n");
  EXPECT_EQ(errors[2], "");
  EXPECT_FALSE(fs::exists(w.installed.layout.pending_file()));
  EXPECT_EQ(read_failed(w.installed.layout)->version, "0.2.0") << "not offered again";
  EXPECT_EQ(fs::read_symlink(w.installed.layout.current_link()), fs::path("versions/0.1.0"));
  // No marker appears because no version was restarted: the hand-over's helper crashed, and the
  // later starts return to the test instead of launching the program.
  EXPECT_FALSE(fs::exists(marker));
}

// A waiting record counts its earlier hand-overs. From the cases: with count 0 the step hands
// over. With count 1 and a helper that never started, it gives up. With a started helper it hands
// over at counts 1 and 2 and gives up at 3. If the current link moved since the last hand-over, it
// hands over even at count 5.
TEST(HelperCopy, HandOversWithoutProgressAreCountedAndGivenUp) {
  struct Case {
    int count;
    bool started;
    bool current_moved;  // since the last hand-over
    bool handed_over;
  };
  const Case cases[] = {
      {0, false, false, true},  {1, false, false, false}, {1, true, false, true},  {2, true, false, true},
      {3, true, false, false},  {1, false, true, true},   {5, true, true, true},
  };
  for (const Case& c : cases) {
    TempDir scratch;
    Waiting w(scratch.path() / "restarted");
    auto record = *read_waiting(w.installed.layout);
    // The third field is the current link target at the last hand-over. "versions/0.0.9" differs
    // from the real versions/0.1.0, so it reads as moved.
    record.hand_overs = {c.count, c.started, c.current_moved ? "versions/0.0.9" : "versions/0.1.0", 0};
    ASSERT_TRUE(write_waiting(w.installed.layout, record));
    // 0 means handed over; 42 means the step gave up and the program went on.
    const int status = start_in_child(w.installed.exe, scratch.path() / "err");
    const std::string what = std::to_string(c.count) + (c.started ? " started" : "") + (c.current_moved ? " moved" : "");
    // The child's standard error is appended to the failure message.
    EXPECT_EQ(status, c.handed_over ? 0 : 42) << what << test::read_text(scratch.path() / "err");
    EXPECT_EQ(fs::exists(w.installed.layout.failed_file()), !c.handed_over) << what;
    // Waits for any helper to end before the next case's scratch folder is used.
    ASSERT_TRUE(w.helper_gone()) << what;
  }
}

// The test holds the installation lock to stand in for a helper that is in the middle of an apply.
// The child's step may wait only 300 ms for it. It must then end the process itself with status 0,
// because returning would run the old version beside the apply.
TEST(StartupStep, AStartThatMeetsALongApplyNeverRunsTheOldVersion) {
  TempDir scratch;
  const fs::path marker = scratch.path() / "ran";
  Waiting w(marker);
  // A wait of 0 takes the lock at once, and the test keeps it until it ends.
  auto held = InstallLock::take(w.root(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  const fs::path err = scratch.path() / "err";
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    StartupOptions o;
    o.executable = w.installed.exe;
    o.apply_wait = std::chrono::milliseconds(300);
    // If the step returned, execl would start the installed 0.1.0 program, which writes the
    // marker. Status 0 together with no marker shows that the step ended the process instead.
    run_startup_step(o);
    ::execl(w.installed.exe.c_str(), w.installed.exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(marker)) << "the old version ran beside the apply";
  // The message on standard error explains why the program did not start.
  EXPECT_NE(test::read_text(err).find("its helper starts the program when it ends"), std::string::npos)
      << test::read_text(err);
}

}  // namespace
}  // namespace kalo::updates
