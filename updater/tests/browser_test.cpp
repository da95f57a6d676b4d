// Which browser the updater starts, and with which arguments: Chrome's place,
// then Chrome's family on PATH, then the desktop's opener. Recording stand-ins
// in the test's own folder; nothing installed on the machine is started.
#include "browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalo/test/temp_dir.hpp"
#include "kalo/test/wait.hpp"

namespace kalo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test gets its own temporary folder. launch() points Chrome's place, both PATH folders and
// the opener into it.
class Browsers : public ::testing::Test {
 protected:

  // A program at path that writes its arguments, one a line, to path + ".args".
  void recording(const fs::path& path, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    // The script appends to a .args.part file and renames it only after the loop, so the .args
    // file that started() waits for appears with every argument already written.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << path.string()
                        << ".args.part'; done\nmv '" << path.string() << ".args.part' '" << path.string() << ".args'\n";
    // The mode lets a case create a file that cannot be run.
    fs::permissions(path, mode);
  }

  static std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
  }

  // The arguments of the one program of `programs` that ran, once it has.
  std::vector<std::string> started(const std::vector<fs::path>& programs, fs::path& which) {
    // Polls every 20 ms for up to 30 s. which is set to the first program, in the list's order,
    // that has an .args file. If none appears, an empty list is returned.
    const bool ran = kalo::test::wait_until(
        [&] {
          for (const auto& program : programs) {
            if (fs::exists(program.string() + ".args")) {
              which = program;
              return true;
            }
          }
          return false;
        },
        30s, 20ms);
    return ran ? lines(which.string() + ".args") : std::vector<std::string>{};
  }

  // Starts from the platform's values, keeping path_browsers, and overrides only the three places.
  // search_path is two folders joined by ':'.
  BrowserLaunch launch() const {
    BrowserLaunch value = platform_browser_launch();
    value.chrome_path = (dir_ / "opt/chrome").string();
    value.search_path = (dir_ / "first").string() + ":" + (dir_ / "second").string();
    value.opener = (dir_ / "opener").string();
    return value;
  }

  kalo::test::TempDir temp_{"kalo-browser"};
  const fs::path dir_ = temp_.path();
};

TEST_F(Browsers, TheFamilyIsLookedForInItsOrderAcrossThePath) {
  const std::vector<std::string> family{"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                                        "microsoft-edge", "opera"};
  EXPECT_EQ(platform_browser_launch().path_browsers, family);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, fs::perms>> files;  // relative to the test folder
    std::string found;                                      // relative; empty: none
  } cases[] = {
      {"none", {}, ""},
      {"a later name in the first folder loses to an earlier one in the second",
       {{"first/opera", fs::perms::owner_all}, {"second/chromium", fs::perms::owner_all}}, "second/chromium"},
      {"the first folder wins for the same name",
       {{"first/chromium", fs::perms::owner_all}, {"second/chromium", fs::perms::owner_all}}, "first/chromium"},
      {"a file that cannot be run is passed over",
       {{"first/google-chrome", fs::perms::owner_read | fs::perms::owner_write},
        {"second/microsoft-edge", fs::perms::owner_all}},
       "second/microsoft-edge"},
      {"a folder of the name is passed over", {{"first/chromium-browser/", fs::perms::owner_all}}, ""},
  };
  // The cases show the search order: each name, in family order, is tried across every folder
  // before the next name. So second/chromium beats first/opera, while for the same name the first
  // folder wins. Files without execute permission and folders are skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are emptied so that files from an earlier case cannot be found in a later one.
    fs::remove_all(dir_ / "first");
    fs::remove_all(dir_ / "second");
    fs::create_directories(dir_ / "first");
    fs::create_directories(dir_ / "second");
    for (const auto& [file, mode] : c.files) {
      // A trailing slash marks an entry to create as a folder rather than a program.
      if (file.ends_with("/")) {
        fs::create_directories(dir_ / file);
        continue;
      }
      recording(dir_ / file, mode);
    }
    const auto found = find_on_path(family, launch().search_path);
    if (c.found.empty()) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      EXPECT_EQ(found, (dir_ / c.found).string());
    }
  }
  // Empty entries (the working folder) are no place to take a browser from.
  const fs::path saved = fs::current_path();
  // The path has a leading empty entry, a doubled colon and a trailing one, all given while the
  // working folder is "second".
  fs::current_path(dir_ / "second");
  EXPECT_EQ(find_on_path({"microsoft-edge"}, ":" + (dir_ / "first").string() + "::"), std::nullopt);
  // The working folder is restored so that later code resolving relative paths is unaffected.
  fs::current_path(saved);
}

// Precedence: Chrome at its fixed place, then a family member on PATH, then the opener. Browsers
// get the app-mode arguments; the opener gets only the URL.
TEST_F(Browsers, EachChoiceIsStartedWithItsOwnArguments) {
  const auto chrome = dir_ / "opt/chrome";
  const auto family = dir_ / "second/chromium";
  const auto opener = dir_ / "opener";
  const std::vector<std::string> app_mode{"--app=http://localhost:8085", "--enable-experimental-web-platform-features"};
  struct Case {
    std::string name;
    std::vector<fs::path> present;
    fs::path chosen;
    std::vector<std::string> args;
  } cases[] = {
      {"Chrome at its place", {chrome, family, opener}, chrome, app_mode},
      {"Chrome's family on PATH", {family, opener}, family, app_mode},
      {"the desktop's opener", {opener}, opener, {"http://localhost:8085"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole folder is removed so that programs and .args files from the previous case are
    // gone.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& program : c.present) recording(program);
    open_browser(launch());
    fs::path which;
    // All three candidates are watched, so a wrong choice shows up in which instead of as a
    // time-out.
    EXPECT_EQ(started({chrome, family, opener}, which), c.args);
    EXPECT_EQ(which, c.chosen);
  }
}

}  // namespace
}  // namespace kalo::updater
