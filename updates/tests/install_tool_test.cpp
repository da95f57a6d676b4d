// The install commands of the helper and the release tool, run as programs:
// the data folder as a user may type it, and releases with entries nobody may
// read, installed by an ordinary user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../support/tests/run_command.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::as_ordinary_user;
using test::kOrdinaryUser;

// Builds a 0.1.0 release whose program is a bare shell script, adds a desktop entry with the id
// org.example.ToolApp, and appends `extra` after the standard entries so that their order in the
// archive is fixed. It writes the archive as release.tar.gz in `folder` and returns its path.
fs::path release_with_entry(const fs::path& folder, std::vector<test::Entry> extra = {}) {
  auto entries = test::release_entries("0.1.0", "#!/bin/sh\n");
  entries.push_back({"desktop/entry.json", R"({"id":"org.example.ToolApp","name":"Tool App"})"});
  for (auto& e : extra) entries.push_back(std::move(e));
  const fs::path archive = folder / "release.tar.gz";
  test::write_entries(archive, entries);
  return archive;
}

// Returns the value of the first Exec= line that is not the file's first line, or an empty string
// when there is none. The offset 6 is the length of "\nExec=". For "x\nExec=A\n", at is 1, so the
// value starts at 7 and ends at the newline at 8, which gives "A".
std::string exec_line(const fs::path& entry_file) {
  const std::string text = test::read_text(entry_file);
  const std::size_t at = text.find("\nExec=");
  return at == std::string::npos ? std::string() : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
}

// Each tool is started through env -C, so a relative data folder can only resolve against the
// test's own folder. An empty data folder must be refused before anything is written.
TEST(InstallCommand, ARelativeDataFolderIsMadeAbsoluteAndAnEmptyOneIsRefused) {
  struct Case {
    const char* what;
    const char* tool;
    std::string data;  // as typed, in the test's folder
    bool installs;
  };
  // One relative spelling is given for each tool. The dotted spelling with a trailing slash must
  // end up at the same absolute folder as plain "data".
  const Case cases[] = {
      {"release tool, relative", KALO_RELEASE_TOOL, "data", true},
      {"helper, relative with a dot and a slash", KALO_UPDATE_HELPER, "./data/", true},
      {"release tool, empty", KALO_RELEASE_TOOL, "", false},
      {"helper, empty", KALO_UPDATE_HELPER, "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path archive = release_with_entry(dir.path());
    const auto run = kalo::test::run_command({"/usr/bin/env", "-C", dir.path().string(), c.tool, "install", archive.string(), c.data},
                                       true);
    // This is only checked when installing. Both relative spellings must put the entry under
    // dir/data.
    const fs::path entry = dir.path() / "data/applications/org.example.ToolApp.desktop";
    if (!c.installs) {
      EXPECT_NE(run.status, 0) << c.what;
      EXPECT_NE(run.output.find("The data folder is empty"), std::string::npos) << c.what << ": " << run.output;
      // An empty folder must not fall back to the working folder: nothing may appear at dir/<app
      // id>.
      EXPECT_FALSE(fs::exists(dir.path() / test::kAppId)) << c.what;
      continue;
    }
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.output;
    // The expected path is built from dir/"data" with no "./" and no trailing slash, so the tool
    // has to normalise "./data/". The Exec value is this path through `current`, in double quotes.
    const fs::path program = dir.path() / "data" / test::kAppId / "current/bin/app";
    EXPECT_EQ(exec_line(entry), "\"" + program.string() + "\"") << c.what;
    // Both tools say what they installed where, in the same words.
    EXPECT_EQ(run.output, "Installed " + std::string(test::kAppId) + " 0.1.0 in " +
                              (dir.path() / "data" / test::kAppId).string() + "\n")
        << c.what;
  }
}

// --help and -h print the usage of every command on standard output and end
// with 0; without a command the tools still fail with their short usage.
TEST(ToolUsage, HelpPrintsEveryCommandAndSucceeds) {
  struct Case {
    const char* tool;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {KALO_RELEASE_TOOL, {"keygen", "pack", "feed", "install"}},
      {KALO_UPDATE_HELPER, {"apply", "install", "uninstall"}},
  };
  for (const Case& c : cases) {
    // The usage lines name the tool by its file name, not by the full path it was started from.
    const std::string name = fs::path(c.tool).filename().string();
    for (const char* help : {"--help", "-h"}) {
      const auto out = kalo::test::run_command({c.tool, help});
      EXPECT_EQ(out.status, 0) << name << " " << help << ": " << out.output;
      EXPECT_TRUE(out.output.starts_with("usage: " + name + " ")) << name << " " << help << ": " << out.output;
      // Each command is searched for as "<tool> <command> " with a trailing space, so the match is
      // the usage line of that command.
      for (const std::string& command : c.commands)
        EXPECT_NE(out.output.find(name + " " + command + " "), std::string::npos)
            << name << " " << help << " names no " << command << ": " << out.output;
      // Nothing but the usage: no error line beside it.
      EXPECT_EQ(kalo::test::run_command({c.tool, help}, true).output, out.output) << name << " " << help;
    }
    // With no arguments at all, the tool must exit non-zero and still print some usage.
    const auto bare = kalo::test::run_command({c.tool}, true);
    EXPECT_NE(bare.status, 0) << name;
    EXPECT_NE(bare.output.find("usage: "), std::string::npos) << name << ": " << bare.output;
  }
}

TEST(HelperApply, ARootWithATrailingSlashIsTheSameInstallation) {
  TempDir dir;
  const fs::path marker = dir.path() / "started";
  // The installed program is a marker program, so the file at `marker` shows whether 0.1.0's
  // program was started by the helper.
  auto installed = test::install_app(dir.path(), "0.1.0", test::marker_program(marker, "0.1.0"));
  // `current` names a version that is gone: the helper repairs it by the
  // installation's id, which is the root folder's name.
  fs::remove(installed.layout.current_link());
  // The relative target names a version that was never installed, so `current` dangles.
  fs::create_directory_symlink("versions/0.0.9", installed.layout.current_link());
  // The child exits at once and is reaped, so `gone` is the id of a process that has already ended
  // and the helper has nothing to wait for.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The trailing slash matters here. For a path that ends in a slash, std::filesystem's filename()
  // is empty, so the id has to be taken from the root without it.
  const auto run = kalo::test::run_command({KALO_UPDATE_HELPER, "apply", installed.layout.root.string() + "/",
                                      std::to_string(gone), dir.path().string(), "--", "one"},
                                     true);
  ASSERT_EQ(run.status, 0) << run.output;
  // The helper pointed `current` back at the only complete version, using the relative spelling.
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.1.0"));
  // The marker shows that 0.1.0's program ran, with what it was given, including the argument
  // after "--".
  EXPECT_EQ(test::read_text(marker), "0.1.0\n" + dir.path().string() + "\n\none\n");
}

TEST(InstallCommand, AnOrdinaryUserInstallsEntriesOfAnyModeAndAHardLinkToAFolderIsRefusedWithoutLeftovers) {
  struct Case {
    const char* what;
    std::vector<test::Entry> extra;
    const char* refused;  // nothing: installs
  };
  // The mode-000 file and folder must install. The hard link to a folder is refused. The symlink,
  // once its "./" parts are collapsed, is reported under Resources/appsettings.json as leaving its
  // folder.
  const Case cases[] = {
      {"a mode-000 file", {{"Resources/locked", "l", AE_IFREG, 0}}, nullptr},
      {"a mode-000 folder with a file", {{"Resources/sealed", "", AE_IFDIR, 0}, {"Resources/sealed/f", "f", AE_IFREG, 0}},
       nullptr},
      {"a hard link to a folder", {{"Resources/alias", "", AE_IFREG, 0644, "Resources", true}}, "hard link to a folder"},
      // Its target missing, the settings file links out all the same.
      {"settings linked out by a path with \"./\" parts",
       {{"Resources/./././appsettings.json", "", AE_IFLNK, 0777, "../../../kalo-missing/appsettings.json"}},
       "link leaving its folder: Resources/appsettings.json"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // When run as root, the tool runs as kOrdinaryUser, who must be able to reach the test's
    // folder. Otherwise the case is skipped.
    const test::ReachableByOthers open(dir.path());
    if (::geteuid() == 0 && !open.reachable()) GTEST_SKIP() << dir.path() << " is closed to other users";
    const fs::path archive = release_with_entry(dir.path(), c.extra);
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    // As root, the data folder is handed to the ordinary user so that user can create the
    // installation in it.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(data.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    }

    const auto run = kalo::test::run_command(as_ordinary_user({KALO_RELEASE_TOOL, "install", archive.string(), data.string()}), true);
    const fs::path versions = data / test::kAppId / "versions";
    // The error_code form of the iterator leaves `left` empty when no versions folder was created,
    // instead of throwing.
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      left.push_back(it->path().filename().string());
    if (c.refused) {
      EXPECT_NE(run.status, 0) << c.what;
      EXPECT_NE(run.output.find(c.refused), std::string::npos) << c.what << ": " << run.output;
      // The message, and with it left.front(), is only built when the check fails, which means
      // `left` has at least one element.
      EXPECT_TRUE(left.empty()) << c.what << ": " << left.front();
    } else {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.output;
      EXPECT_EQ(left, std::vector<std::string>{"0.1.0"}) << c.what;
    }
    // The user can remove all of it again.
    const auto removed = kalo::test::run_command(as_ordinary_user({"/bin/rm", "-rf", (data / test::kAppId).string()}), true);
    EXPECT_EQ(removed.status, 0) << c.what << ": " << removed.output;
  }
}

}  // namespace
}  // namespace kalo::updates
