// `current` always names a complete version, programs start only from inside
// their version folder, and one process at a time holds an installation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// An installed 0.1.0 and a complete 0.2.0 beside it, plus a newer 0.3.0 that is not complete.
struct ThreeVersions {
  // 0.2.0 is installed completely from an archive. 0.3.0 gets only a manifest and no program, so
  // it is newer but incomplete. swap_current then leaves `current` on 0.1.0, the state every case
  // starts from.
  ThreeVersions() : installed(test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n")) {
    const fs::path archive = dir.path() / "b.tar.gz";
    test::write_entries(archive, test::release_entries("0.2.0", "#!/bin/sh\n"));
    EXPECT_TRUE(install_version(root(), archive, test::kAppId, "0.2.0"));
    test::write_text(root() / "versions/0.3.0/manifest.json", write_manifest({test::kAppId, "0.3.0", "bin/app"}));
    EXPECT_TRUE(swap_current(root(), "0.1.0"));
  }
  fs::path root() const { return installed.layout.root; }
  // This returns the link's stored target, unresolved, so the checks compare the exact spelling
  // that was written.
  fs::path current() const { return fs::read_symlink(root() / "current"); }
  TempDir dir;
  test::Installed installed;
};

// Each case breaks `current` in its own way. The repair must then name 0.2.0, skipping the newer
// but incomplete 0.3.0.
TEST(RepairCurrent, ACurrentThatNamesNoCompleteVersionIsPointedAtTheNewestCompleteOne) {
  const std::pair<const char*, std::function<void(const fs::path& root)>> cases[] = {
      {"dangling", [](const fs::path& r) { fs::remove_all(r / "versions/0.1.0"); }},
      {"names the incomplete 0.3.0", [](const fs::path& r) { ASSERT_TRUE(swap_current(r, "0.3.0")); }},
      {"manifest unreadable", [](const fs::path& r) { fs::remove(r / "versions/0.1.0/manifest.json"); }},
      {"manifest of another version",
       [](const fs::path& r) { test::write_text(r / "versions/0.1.0/manifest.json", write_manifest({test::kAppId, "0.9.0", "bin/app"})); }},
      {"program missing", [](const fs::path& r) { fs::remove(r / "versions/0.1.0/bin/app"); }},
      {"no link at all", [](const fs::path& r) { fs::remove(r / "current"); }},
      // A backup restored without its links.
      {"a real folder", [](const fs::path& r) {
         fs::remove(r / "current");
         fs::copy(r / "versions/0.1.0", r / "current", fs::copy_options::recursive);
         test::write_text(r / "current/Resources/restored", "kept");
       }},
  };
  for (const auto& [what, arrange] : cases) {
    ThreeVersions v;
    arrange(v.root());
    auto repaired = repair_current(v.root(), test::kAppId);
    ASSERT_TRUE(repaired) << what << ": " << repaired.error();
    EXPECT_TRUE(*repaired) << what;
    EXPECT_EQ(v.current(), fs::path("versions/0.2.0")) << what;
    // The link is switched through a temporary name carrying this process's id, and that name must
    // be gone afterwards.
    EXPECT_FALSE(fs::exists(v.root() / ("current.new-" + std::to_string(::getpid())))) << what;
    // Whatever a folder there held is kept beside it.
    std::vector<std::string> aside;
    // A real folder at `current` is moved aside under a current.folder- name rather than deleted.
    // Only the "a real folder" case may leave one, holding the file it wrote.
    for (const auto& e : fs::directory_iterator(v.root()))
      if (e.path().filename().string().starts_with("current.folder-")) aside.push_back(test::read_text(e.path() / "Resources/restored"));
    EXPECT_EQ(aside, std::string(what) == "a real folder" ? std::vector<std::string>{"kept"} : std::vector<std::string>{})
        << what;
  }
  ThreeVersions whole;
  // An intact `current` gives success with false, meaning nothing was changed.
  EXPECT_FALSE(*repair_current(whole.root(), test::kAppId)) << "a complete current stays";
  EXPECT_EQ(whole.current(), fs::path("versions/0.1.0"));
  fs::remove_all(whole.root() / "versions/0.1.0");
  fs::remove_all(whole.root() / "versions/0.2.0");
  // With only the incomplete 0.3.0 left there is nothing to point at, so the repair itself fails.
  EXPECT_FALSE(repair_current(whole.root(), test::kAppId)) << "nothing complete to name";
}

TEST(RepairCurrent, ACurrentSetByHandIsKeptWhenItNamesACompleteVersionOfThisInstallationInAnySpelling) {
  struct Case {
    const char* what;
    // The link's target, given the installation's root and the test's folder.
    std::function<fs::path(const fs::path& root, const fs::path& dir)> target;
    bool kept;  // else pointed at the newest complete version, 0.2.0
  };
  // The first five cases reach this installation's 0.1.0 through different spellings and must be
  // kept. The last two reach a complete 0.1.0 of another installation and must be replaced with
  // 0.2.0.
  const Case cases[] = {
      {"an absolute path", [](const fs::path& r, const fs::path&) { return r / "versions/0.1.0"; }, true},
      {"a trailing slash", [](const fs::path&, const fs::path&) { return fs::path("versions/0.1.0/"); }, true},
      {"an absolute path with a trailing slash",
       [](const fs::path& r, const fs::path&) { return fs::path(r.string() + "/versions/0.1.0/"); }, true},
      {"./ and an empty part", [](const fs::path&, const fs::path&) { return fs::path(".//versions/./0.1.0"); }, true},
      {"back in through the data folder",
       [](const fs::path& r, const fs::path&) { return ".." / r.filename() / "versions/0.1.0"; }, true},
      // The same name in another installation is not this one's.
      {"another installation's complete 0.1.0",
       [](const fs::path&, const fs::path& d) {
         fs::create_directory(d / "other");
         test::install_app(d / "other", "0.1.0", "#!/bin/sh\n");
         return d / "other" / test::kAppId / "versions/0.1.0";
       },
       false},
      // ".." after a link in the root leads where that link goes, here
      // another installation's copy: never judged by its spelling.
      {"\"..\" after a link",
       [](const fs::path& r, const fs::path& d) {
         fs::create_directory(d / "other");
         test::install_app(d / "other", "0.1.0", "#!/bin/sh\n");
         fs::create_directory_symlink(d / "other" / test::kAppId / "versions", r / "turn");
         return fs::path("turn/../versions/0.1.0");
       },
       false},
  };
  for (const Case& c : cases) {
    ThreeVersions v;
    // The target is computed first because some cases create the other installation, or the link
    // `turn`, that it depends on.
    const fs::path target = c.target(v.root(), v.dir.path());
    fs::remove(v.root() / "current");
    fs::create_directory_symlink(target, v.root() / "current");
    if (!c.kept) {
      auto repaired = repair_current(v.root(), test::kAppId);
      ASSERT_TRUE(repaired) << c.what << ": " << repaired.error();
      EXPECT_TRUE(*repaired) << c.what;
      EXPECT_EQ(v.current(), fs::path("versions/0.2.0")) << c.what;
      continue;
    }
    // The start-up step leaves it as it is, without a word, and goes on (a
    // repair would run 0.2.0's program in its place).
    const fs::path err = v.dir.path() / "err";
    // The start-up step runs in a child so it can exit or replace the process without ending the
    // test. Its standard error goes to `err`.
    const pid_t child = ::fork();
    if (child == 0) {
      // With O_CLOEXEC, the descriptor is not passed on to any program the step might start. dup2
      // then makes it standard error, and exit code 3 marks that the redirection failed.
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
      StartupOptions o;
      o.executable = v.root() / "versions/0.1.0/bin/app";
      // Any exit the step asks for ends the child with that status. Only a return from
      // run_startup_step reaches _exit(42).
      o.exit = [](int s) { ::_exit(s); };
      run_startup_step(o);
      ::_exit(42);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << c.what << ": " << status;
    // A kept `current` draws no message on standard error.
    EXPECT_EQ(test::read_text(err), "") << c.what;
    // The link still holds the spelling the case wrote, so the step did not rewrite it.
    EXPECT_EQ(v.current(), target) << c.what;
    auto repaired = repair_current(v.root(), test::kAppId);
    ASSERT_TRUE(repaired) << c.what << ": " << repaired.error();
    EXPECT_FALSE(*repaired) << c.what;
    auto layout = open_layout(v.root());
    ASSERT_TRUE(layout) << c.what << ": " << layout.error();
    // open_layout follows the hand-set link and reads 0.1.0 as the installed version.
    EXPECT_EQ(layout->installed.version, "0.1.0") << c.what;
  }
}

// This is started through the complete 0.2.0 while `current` dangles. The step fixes the link,
// reports it on standard error, and returns without calling exit.
TEST(RepairCurrent, TheStartUpStepRepairsAndGoesOn) {
  ThreeVersions v;
  // Started through the complete 0.2.0 while `current` dangles.
  fs::remove_all(v.root() / "versions/0.1.0");
  int exited_with = -1;
  StartupOptions o;
  o.executable = v.root() / "versions/0.2.0/bin/app";
  o.exit = [&](int s) { exited_with = s; };
  testing::internal::CaptureStderr();
  run_startup_step(o);
  const std::string err = testing::internal::GetCapturedStderr();
  // exited_with is still -1, so the exit hook was never called.
  EXPECT_EQ(exited_with, -1);
  EXPECT_EQ(v.current(), fs::path("versions/0.2.0"));
  EXPECT_NE(err.find("versions/0.2.0"), std::string::npos) << err;
}

TEST(RepairCurrent, AStartThroughACurrentFolderRepairsItAndRunsWhatCurrentNames) {
  ThreeVersions v;
  fs::remove(v.root() / "current");
  fs::copy(v.root() / "versions/0.1.0", v.root() / "current", fs::copy_options::recursive);
  // The program is reached through the copied folder, not through a link. locate_layout still
  // finds the root and marks that case.
  auto located = locate_layout(v.root() / "current/bin/app");
  ASSERT_TRUE(located) << located.error();
  EXPECT_TRUE(located->in_current_folder);
  EXPECT_EQ(located->root, v.root());
  ManagerOptions options;
  options.executable = v.root() / "current/bin/app";
  // The manager refuses to work while `current` is a folder.
  auto manager = UpdateManager::create("http://127.0.0.1:9/feed", options);
  ASSERT_FALSE(manager);
  EXPECT_NE(manager.error().find("is a folder"), std::string::npos) << manager.error();

  // The start-up step: `current` a link again, then the program it names runs
  // in place of this one (a marker program shows which).
  const fs::path marker = v.dir.path() / "ran";
  // 0.2.0's program is replaced with a marker program, so the marker shows which program the step
  // ended up running.
  test::write_text(v.root() / "versions/0.2.0/bin/app", test::marker_program(marker, "0.2.0"), fs::perms(0755));
  const pid_t child = ::fork();
  if (child == 0) {
    StartupOptions o;
    o.executable = v.root() / "current/bin/app";
    // No exit hook is set here. Exit status 0 instead of 42 shows the step never returned: the
    // marker program ran in its place.
    run_startup_step(o);
    ::_exit(42);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(v.current(), fs::path("versions/0.2.0"));
  EXPECT_TRUE(test::read_text(marker).starts_with("0.2.0\n")) << test::read_text(marker);
}

TEST(InstallHelper, HelperFolderIsMadeTheSameAsTheVersionsOwnCopyAndWrittenWhole) {
  const std::string own = "#!/bin/sh\necho own helper\n";
  // Each case spoils the installed helper in one way. Only "helper/ a file", where the helper's
  // folder is a plain file, cannot be put right.
  const std::pair<const char*, std::function<void(const fs::path& helper)>> cases[] = {
      {"missing", [](const fs::path& h) { fs::remove(h); }},
      {"empty", [](const fs::path& h) { test::write_text(h, "", fs::perms(0755)); }},
      {"not executable", [&](const fs::path& h) { test::write_text(h, own, fs::perms(0644)); }},
      {"another helper", [](const fs::path& h) { test::write_text(h, "#!/bin/sh\nkill -SEGV $$\n", fs::perms(0755)); }},
      {"a stale copy beside it", [&](const fs::path& h) { test::write_text(h.string() + ".new", "half"); }},
      {"helper/ a file", [](const fs::path& h) {
         fs::remove_all(h.parent_path());
         test::write_text(h.parent_path(), "x");
       }},
  };
  for (const auto& [what, arrange] : cases) {
    TempDir dir;
    const fs::path own_file = dir.path() / "own";
    test::write_text(own_file, own, fs::perms(0755));
    // The installation is given own_file as the version's own helper, which the first install
    // copies into place.
    auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n", own_file);
    const fs::path helper = installed.layout.helper();
    ASSERT_EQ(test::read_text(helper), own) << what << ": the first installation copies it";
    arrange(helper);
    // Installing the helper again from 0.1.0's version folder must restore the version's own copy.
    const Status done = install_helper(installed.layout.root, installed.layout.version_folder("0.1.0"));
    if (std::string(what) == "helper/ a file") {
      // The disk's fault, with the system's reason.
      ASSERT_FALSE(done) << what;
      // The message starts with this prefix followed by the system's reason.
      EXPECT_NE(done.error().find("Cannot install the update helper: "), std::string::npos) << done.error();
      continue;
    }
    ASSERT_TRUE(done) << what << ": " << done.error();
    // Stray install files are removed before the checks, so the ".new" check covers a leftover
    // cleared by either call.
    remove_stray_install_files(installed.layout.root);
    EXPECT_EQ(test::read_text(helper), own) << what;
    EXPECT_EQ(fs::status(helper).permissions() & fs::perms::all, fs::perms(0755)) << what;
    EXPECT_FALSE(fs::exists(helper.string() + ".new")) << what;
  }
  // A version without a helper of its own keeps the one there is.
  TempDir dir;
  // This installation has no helper of its own. Whatever is written at the helper path must
  // survive install_helper.
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  test::write_text(installed.layout.helper(), own, fs::perms(0755));
  EXPECT_TRUE(install_helper(installed.layout.root, installed.layout.version_folder("0.1.0")));
  EXPECT_EQ(test::read_text(installed.layout.helper()), own);
}

TEST(Owner, OnlyTheOwnerOfTheRootUpdatesIt) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  EXPECT_TRUE(check_owner(installed.layout.root));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  // The root is given to a different user id. check_owner must then report that id.
  ASSERT_EQ(::chown(installed.layout.root.c_str(), 65534, 65534), 0);
  const Status other = check_owner(installed.layout.root);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("belongs to user 65534"), std::string::npos) << other.error();
  ManagerOptions options;
  options.executable = installed.exe;
  auto manager = UpdateManager::create("http://127.0.0.1:9/feed", options);
  ASSERT_FALSE(manager);
  // Creating a manager runs the same owner check and gives back its message unchanged.
  EXPECT_EQ(manager.error(), other.error());
}

TEST(ProgramInside, OnlyAProgramThatResolvesInsideItsVersionFolderIsStarted) {
  TempDir dir;
  const fs::path folder = dir.path() / "versions/0.1.0";
  test::write_text(folder / "bin/app", "#!/bin/sh\n", fs::perms(0755));
  test::write_text(folder / "bin/data", "x");
  test::write_text(dir.path() / "outside/bin/app", "#!/bin/sh\n", fs::perms(0755));
  fs::create_directory_symlink("bin", folder / "inner");
  // The chain that leads out: d -> ., e -> d/.. (the parent), f -> e/.. (its parent).
  fs::create_directory_symlink(".", folder / "d");
  fs::create_directory_symlink("d/..", folder / "e");
  fs::create_directory_symlink("e/../outside", folder / "f");
  // bin/data is written without the 0755 mode the programs get. bin/missing does not exist, and
  // bin is a folder. All three are refused.
  const std::pair<const char*, bool> cases[] = {
      {"bin/app", true}, {"inner/app", true}, {"d/bin/app", true},
      {"f/bin/app", false}, {"e/0.1.0/bin/app", true}, {"bin/data", false}, {"bin/missing", false}, {"bin", false},
  };
  for (const auto& [exe, ok] : cases) {
    auto program = program_inside(folder, exe);
    EXPECT_EQ(program.ok(), ok) << exe;
    if (program) {
      // Every accepted spelling resolves to the same canonical program.
      EXPECT_EQ(*program, fs::canonical(folder / "bin/app")) << exe;
    }
  }
}

TEST(InstallLock, OneHolderAtATimeAndOthersWaitBounded) {
  TempDir dir;
  auto first = InstallLock::take(dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  const auto started = std::chrono::steady_clock::now();
  // The second take waits the full 300 ms before giving up, and the upper bound shows the wait is
  // bounded.
  auto second = InstallLock::take(dir.path(), std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("being applied"), std::string::npos) << second.error();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(3));
  { InstallLock released = std::move(*first); }
  EXPECT_TRUE(InstallLock::take(dir.path(), std::chrono::milliseconds(0)));
  EXPECT_FALSE(InstallLock::adopt(dir.path())) << "nothing was handed over on descriptor 3";
}

}  // namespace
}  // namespace kalo::updates
