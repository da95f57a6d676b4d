// Both install commands, run as programs, over an installed version: an older
// one is refused with a clear error and changes nothing, unless it is forced.
#include <gtest/gtest.h>

#include "../../support/tests/run_command.hpp"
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
    const fs::path current = fs::read_symlink(data / test::kAppId / "current");
    if (c.refused) {
      EXPECT_EQ(second.status, 1) << c.what;
      EXPECT_NE(second.output.find("Version " + std::string(c.given) + " is older than the installed version " +
                                   c.installed + " in " + (data / test::kAppId).string() +
                                   "; it is not installed (--force installs it all the same)"),
                std::string::npos)
          << c.what << ": " << second.output;
      EXPECT_EQ(current, fs::path("versions") / c.installed) << c.what;
      EXPECT_FALSE(fs::exists(data / test::kAppId / "versions" / c.given)) << c.what;
    } else {
      EXPECT_EQ(second.status, 0) << c.what << ": " << second.output;
      EXPECT_EQ(current, fs::path("versions") / c.given) << c.what;
    }
  }
}

}  // namespace
}  // namespace kalo::updates
