// `current` always names a complete version, programs start only from inside
// their version folder, and one process at a time holds an installation.
#include <gtest/gtest.h>

#include <chrono>

#include "kalo/updates/installation.hpp"
#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// An installed 0.1.0 and a complete 0.2.0 beside it, plus a newer 0.3.0 that is not complete.
struct ThreeVersions {
  ThreeVersions() : installed(test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n")) {
    const fs::path archive = dir.path() / "b.tar.gz";
    test::write_entries(archive, test::release_entries("0.2.0", "#!/bin/sh\n"));
    EXPECT_TRUE(install_version(root(), archive, test::kAppId, "0.2.0"));
    test::write_text(root() / "versions/0.3.0/manifest.json", write_manifest({test::kAppId, "0.3.0", "bin/app"}));
    EXPECT_TRUE(swap_current(root(), "0.1.0"));
  }
  fs::path root() const { return installed.layout.root; }
  fs::path current() const { return fs::read_symlink(root() / "current"); }
  TempDir dir;
  test::Installed installed;
};

TEST(RepairCurrent, ACurrentThatNamesNoCompleteVersionIsPointedAtTheNewestCompleteOne) {
  const std::pair<const char*, std::function<void(const fs::path& root)>> cases[] = {
      {"dangling", [](const fs::path& r) { fs::remove_all(r / "versions/0.1.0"); }},
      {"names the incomplete 0.3.0", [](const fs::path& r) { ASSERT_TRUE(swap_current(r, "0.3.0")); }},
      {"manifest unreadable", [](const fs::path& r) { fs::remove(r / "versions/0.1.0/manifest.json"); }},
      {"manifest of another version",
       [](const fs::path& r) { test::write_text(r / "versions/0.1.0/manifest.json", write_manifest({test::kAppId, "0.9.0", "bin/app"})); }},
      {"program missing", [](const fs::path& r) { fs::remove(r / "versions/0.1.0/bin/app"); }},
      {"no link at all", [](const fs::path& r) { fs::remove(r / "current"); }},
  };
  for (const auto& [what, arrange] : cases) {
    ThreeVersions v;
    arrange(v.root());
    auto repaired = repair_current(v.root(), test::kAppId);
    ASSERT_TRUE(repaired) << what << ": " << repaired.error();
    EXPECT_TRUE(*repaired) << what;
    EXPECT_EQ(v.current(), fs::path("versions/0.2.0")) << what;
    EXPECT_FALSE(fs::exists(v.root() / ("current.new-" + std::to_string(::getpid())))) << what;
  }
  ThreeVersions whole;
  EXPECT_FALSE(*repair_current(whole.root(), test::kAppId)) << "a complete current stays";
  EXPECT_EQ(whole.current(), fs::path("versions/0.1.0"));
  fs::remove_all(whole.root() / "versions/0.1.0");
  fs::remove_all(whole.root() / "versions/0.2.0");
  EXPECT_FALSE(repair_current(whole.root(), test::kAppId)) << "nothing complete to name";
}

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
  EXPECT_EQ(exited_with, -1);
  EXPECT_EQ(v.current(), fs::path("versions/0.2.0"));
  EXPECT_NE(err.find("versions/0.2.0"), std::string::npos) << err;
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
  const std::pair<const char*, bool> cases[] = {
      {"bin/app", true}, {"inner/app", true}, {"d/bin/app", true},
      {"f/bin/app", false}, {"e/0.1.0/bin/app", true}, {"bin/data", false}, {"bin/missing", false}, {"bin", false},
  };
  for (const auto& [exe, ok] : cases) {
    auto program = program_inside(folder, exe);
    EXPECT_EQ(program.ok(), ok) << exe;
    if (program) {
      EXPECT_EQ(*program, fs::canonical(folder / "bin/app")) << exe;
    }
  }
}

TEST(InstallLock, OneHolderAtATimeAndOthersWaitBounded) {
  TempDir dir;
  auto first = InstallLock::take(dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  const auto started = std::chrono::steady_clock::now();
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
