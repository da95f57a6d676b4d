// The waiting update applied by the real helper: the program's process ends,
// the helper swaps the version and starts the program again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct ApplyCase {
  const char* what;
  std::function<std::vector<test::Entry>(const fs::path& marker)> entries;
  const char* expected_current;
  const char* restarted_version;
};

TEST(ApplyWaitingUpdate, TheHelperSwapsAndRestartsOrKeepsTheOldVersion) {
  const ApplyCase cases[] = {
      {"good release", [](const fs::path& m) { return test::release_entries("0.2.0", test::marker_program(m, "0.2.0")); },
       "versions/0.2.0", "0.2.0"},
      {"manifest of another version",
       [](const fs::path& m) { return test::release_entries("0.3.0", test::marker_program(m, "0.3.0")); },
       "versions/0.1.0", "0.1.0"},
      {"entry leaving the folder",
       [](const fs::path& m) {
         auto e = test::release_entries("0.2.0", test::marker_program(m, "0.2.0"));
         e.push_back({"../../../escape", "x"});
         return e;
       },
       "versions/0.1.0", "0.1.0"},
  };
  for (const ApplyCase& c : cases) {
    TempDir dir;
    const fs::path marker = dir.path() / "restarted";
    auto installed = test::install_app(dir.path(), "0.1.0", test::marker_program(marker, "0.1.0"), KALO_UPDATE_HELPER);
    const fs::path archive = installed.layout.packages() / "kalo-test-app-0.2.0.tar.gz";
    test::write_entries(archive, c.entries(marker));
    const auto digest = *digest_file(archive);
    ASSERT_TRUE(write_pending(installed.layout, ReleaseRecord{"0.2.0", archive.filename(), digest.size, digest.sha256}));

    const fs::path work = dir.path() / "work folder";
    fs::create_directories(work);
    const pid_t child = ::fork();
    if (child == 0) {
      // The program: its start-up step hands over to the helper and ends.
      if (::chdir(work.c_str()) != 0) ::_exit(43);
      ::setenv("KALO_TEST_MARK", "kept", 1);
      StartupOptions o;
      o.executable = installed.exe;
      o.arguments = {"--flag", "two words"};
      run_startup_step(o);
      ::_exit(42);  // not reached when the update is handed over
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    ASSERT_TRUE(wait_for_file(marker)) << c.what << ": nothing was restarted";
    EXPECT_EQ(test::read_text(marker), std::string(c.restarted_version) + "\n" + work.string() + "\nkept\n--flag\ntwo words\n")
        << c.what;
    EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path(c.expected_current)) << c.what;
    EXPECT_FALSE(fs::exists(installed.layout.pending_file())) << c.what << ": the waiting update would loop";
    EXPECT_FALSE(fs::exists(archive)) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "escape")) << c.what;
    // A release that failed is remembered, so the next check does not offer it again.
    EXPECT_EQ(fs::exists(installed.layout.failed_file()), std::string(c.restarted_version) == "0.1.0") << c.what;
  }
}

TEST(StartupStep, LifecycleCallsEndTheProcessAndNothingElseRuns) {
  TempDir dir;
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
    o.exit = [&](int s) { exited_with = s; };
    if (lifecycle) {
      run_startup_step(o);
      EXPECT_EQ(exited_with, 0) << args[0];
      EXPECT_TRUE(fs::exists(installed.layout.pending_file())) << args[0];
    } else {
      EXPECT_FALSE(is_lifecycle_call(args)) << args[0];
    }
  }
}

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
    test::write_entries(archive, test::release_entries("0.2.0", "#!/bin/sh\n"));
    ASSERT_TRUE(write_pending(installed.layout, record));
    int exited_with = -1;
    StartupOptions o;
    o.executable = installed.exe;
    o.exit = [&](int s) { exited_with = s; };
    run_startup_step(o);
    EXPECT_EQ(exited_with, -1) << record.sha256;
    EXPECT_FALSE(fs::exists(installed.layout.pending_file()));
    EXPECT_FALSE(fs::exists(archive));
  }
}

}  // namespace
}  // namespace kalo::updates
