// The first installation's menu entry: written from the release's desktop data,
// accepted by the freedesktop validator, started by GLib's own launcher through
// the `current` link before and after an update, replaced by a new installation,
// and refused whole when the data or the path cannot make a sound entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../support/tests/run_command.hpp"
#include "kalo/test/wait.hpp"
#include "kalo/updates/desktop_entry.hpp"
#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::TempDir;

constexpr const char* kEntryId = "org.example.TestApp";

// Builds the text of desktop/entry.json; the name is spliced in as is, so it must need no JSON
// escaping. The fixed comment, categories and startup_wm_class are what the first test expects to
// see as Comment=, Categories= and StartupWMClass= lines.
std::string entry_json(const std::string& name) {
  return R"({"id":")" + std::string(kEntryId) + R"(","name":")" + name +
         R"(","comment":"Tests the menu entry","categories":["Utility","Archiving"],"startup_wm_class":"test-app"})";
}

// A release of the test application with desktop data (entry.json and icons).
fs::path write_release(const fs::path& folder, const std::string& version, const std::string& program,
                       const std::string& entry, const std::vector<test::Entry>& icons) {
  // The fixture gives the release's ordinary entries; the desktop data is appended so that only
  // these tests carry it.
  auto entries = test::release_entries(version, program);
  entries.push_back({"desktop/entry.json", entry});
  // Icons are added exactly as given, so a case may pass an icon with a bad name or one that is a
  // link.
  for (const auto& icon : icons) entries.push_back(icon);
  // The version in the archive's name keeps two releases of one test apart in the same folder.
  const fs::path archive = folder / ("release-" + version + ".tar.gz");
  test::write_entries(archive, entries);
  return archive;
}

// The mark goes into each icon's contents so a test can tell whose icons are on disk, e.g. "small
// 2" after the second installation.
std::vector<test::Entry> two_icons(const std::string& mark) {
  return {{"desktop/icons/32x32.png", "small " + mark}, {"desktop/icons/256x256.png", "large " + mark}};
}

// Starts the entry as a desktop does and yields the first line the program wrote.
std::string launch_entry(const fs::path& entry, const fs::path& marker) {
  // Removing the marker first keeps one left by an earlier launch from counting as this launch's
  // start.
  fs::remove(marker);
  const kalo::test::CommandRun launched = kalo::test::run_command({"gio", "launch", entry.string()}, true);
  // Failures come back as text rather than as assertions, so the caller's EXPECT_EQ shows the
  // reason in its message.
  if (launched.status != 0) return "gio launch failed: " + launched.output;
  // Polls every 20 ms for up to 10 s, since `gio launch` may return before the program has written
  // the marker.
  const bool started = kalo::test::wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(10),
                                              std::chrono::milliseconds(20));
  if (!started) return "the program did not start";
  const std::string text = test::read_text(marker);
  // Only the first line is compared; with no newline, find gives npos and substr keeps the whole
  // text.
  return text.substr(0, text.find('\n'));
}

TEST(DesktopEntry, IsValidAndStartsTheCurrentVersionBeforeAndAfterAnUpdate) {
  // Data folders whose paths need every kind of quoting an Exec line has.
  for (const std::string folder : {"plain", "with space", "odd \"$`\\' chars"}) {
    // Names the folder in every failure message of this pass of the loop.
    SCOPED_TRACE(folder);
    TempDir dir;
    // Only the data folder has the odd name, so the Exec path must cross it; the marker lies
    // outside it.
    const fs::path data_home = dir.path() / folder;
    const fs::path marker = dir.path() / "started";
    auto layout = install_application(
        write_release(dir.path(), "0.1.0", test::marker_program(marker, "0.1.0"), entry_json("Test App"), two_icons("1")),
        data_home);
    // Later steps use layout->root, so the test stops here if the installation failed.
    ASSERT_TRUE(layout) << layout.error();

    const fs::path entry = data_home / "applications" / (std::string(kEntryId) + ".desktop");
    // The validator must both succeed and print nothing, so a warning fails the test as well.
    const kalo::test::CommandRun validated = kalo::test::run_command({"desktop-file-validate", entry.string()}, true);
    EXPECT_EQ(validated.status, 0) << validated.output;
    EXPECT_EQ(validated.output, "");
    const std::string text = test::read_text(entry);
    // The categories list of entry.json becomes one value joined by semicolons and ending in one.
    for (const char* line : {"Type=Application\n", "Name=Test App\n", "Comment=Tests the menu entry\n",
                             "Icon=org.example.TestApp\n", "Categories=Utility;Archiving;\n",
                             "StartupWMClass=test-app\n"})
      EXPECT_THAT(text, HasSubstr(line));
    // Icons go into the hicolor theme, one folder per size, renamed after the entry id.
    const fs::path theme = data_home / "icons/hicolor";
    EXPECT_EQ(test::read_text(theme / "32x32/apps/org.example.TestApp.png"), "small 1");
    EXPECT_EQ(test::read_text(theme / "256x256/apps/org.example.TestApp.png"), "large 1");

    // The marker program writes its version first, so "0.1.0" shows that the entry started the
    // installed release.
    EXPECT_EQ(launch_entry(entry, marker), "0.1.0");
    auto updated = write_release(dir.path(), "0.2.0", test::marker_program(marker, "0.2.0"), entry_json("Test App"),
                                 two_icons("2"));
    // The update goes through install_version and not install_application, so the entry is not
    // rewritten; the next launch still reaching 0.2.0 shows that the Exec line leads through the
    // current link and not to a version folder.
    ASSERT_TRUE(install_version(layout->root, updated, test::kAppId, "0.2.0"));
    EXPECT_EQ(launch_entry(entry, marker), "0.2.0") << "the entry follows the current version";
    // Compared byte for byte with the text read before the update.
    EXPECT_EQ(test::read_text(entry), text) << "an update leaves the entry alone";
  }
}

// "%" starts a field code, so it is doubled; GLib's launcher refuses such an
// entry before it expands the codes, so only the text and the validator are checked.
TEST(DesktopEntry, APercentSignInThePathIsDoubled) {
  TempDir dir;
  // The "%" in this folder's name must appear as "%%" in the Exec line, e.g. "100% data" becomes
  // "100%% data".
  const fs::path data_home = dir.path() / "100% data";
  ASSERT_TRUE(install_application(
      write_release(dir.path(), "0.1.0", "#!/bin/sh\n", entry_json("Test App"), two_icons("1")), data_home));
  const fs::path entry = data_home / "applications/org.example.TestApp.desktop";
  // The Exec value is quoted and names bin/app through current.
  EXPECT_THAT(test::read_text(entry),
              HasSubstr("\nExec=\"" + (dir.path() / "100%% data/kalo-test-app/current/bin/app").string() + "\"\n"));
  const kalo::test::CommandRun validated = kalo::test::run_command({"desktop-file-validate", entry.string()}, true);
  EXPECT_EQ(validated.status, 0) << validated.output;
}

TEST(DesktopEntry, InstallingAgainReplacesTheEntryAndItsIcons) {
  TempDir dir;
  const fs::path data_home = dir.path() / "data";
  // Two releases with different names and icon marks let the test tell the second entry from the
  // first.
  ASSERT_TRUE(install_application(write_release(dir.path(), "0.1.0", "#!/bin/sh\n", entry_json("First"), two_icons("1")),
                                  data_home));
  // The same version again is left as it is (its folder may be running), so
  // the second installation is a newer release.
  ASSERT_TRUE(install_application(write_release(dir.path(), "0.2.0", "#!/bin/sh\n", entry_json("Second"), two_icons("2")),
                                  data_home));
  // Name=Second shows that the entry was rewritten, and "small 2" shows that the icons were too.
  EXPECT_THAT(test::read_text(data_home / "applications/org.example.TestApp.desktop"), HasSubstr("Name=Second\n"));
  EXPECT_EQ(test::read_text(data_home / "icons/hicolor/32x32/apps/org.example.TestApp.png"), "small 2");
  // Only the entry may remain in the folder; any other file fails the comparison.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(data_home / "applications")) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"org.example.TestApp.desktop"}) << "no temporary file is left";
}

TEST(DesktopEntry, AReleaseWithoutDesktopDataInstallsWithoutAnEntry) {
  TempDir dir;
  const fs::path archive = dir.path() / "plain.tar.gz";
  // The fixture's entries alone carry no desktop/ data.
  test::write_entries(archive, test::release_entries("0.1.0", "#!/bin/sh\n"));
  ASSERT_TRUE(install_application(archive, dir.path() / "data"));
  // Neither folder is made at all, not even empty.
  EXPECT_FALSE(fs::exists(dir.path() / "data/applications"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/icons"));
}

TEST(DesktopEntry, DataOrPathsThatCannotMakeASoundEntryAreRefusedWhole) {
  // Aggregate initialisation is positional and error comes after folder, so every case spells out
  // its folder even though it has a default.
  struct Case {
    const char* what;
    std::string entry;
    std::vector<test::Entry> icons;
    std::string folder = "data";
    const char* error;
  };
  // A valid entry, for the cases where only the icons or the folder are at fault.
  const std::string good = entry_json("Test App");
  // Each case breaks one rule, and its error is a substring of the reason given. The id becomes a
  // file name, so one that holds "../" is refused; a newline in the data folder's path cannot be
  // written into one Exec line.
  const Case cases[] = {
      {"id that is a path", R"({"id":"../../evil","name":"X"})", two_icons("1"), "data", "id is no plain name"},
      {"no id", R"({"name":"X"})", two_icons("1"), "data", "id is no plain name"},
      {"no name", R"({"id":"a.b"})", two_icons("1"), "data", "name is no one-line text"},
      {"name over two lines", R"({"id":"a.b","name":"X\nExec=evil"})", two_icons("1"), "data",
       "name is no one-line text"},
      {"comment that is no text", R"({"id":"a.b","name":"X","comment":5})", two_icons("1"), "data",
       "comment is no one-line text"},
      {"category list in one text", R"({"id":"a.b","name":"X","categories":["A;B"]})", two_icons("1"), "data",
       "no category name"},
      {"not JSON", "{", two_icons("1"), "data", "The menu entry is malformed"},
      {"icon of no size", good, {{"desktop/icons/big.png", "x"}}, "data", "is no <size>.png file"},
      {"icon that is no PNG name", good, {{"desktop/icons/32x32.svg", "x"}}, "data", "is no <size>.png file"},
      {"icon that is a link", good, {{"desktop/icons/32x32.png", "", AE_IFLNK, 0777, "../entry.json"}}, "data",
       "is no <size>.png file"},
      {"data folder a line cannot hold", good, two_icons("1"), "two\nlines", "cannot be named in a menu entry"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path data_home = dir.path() / c.folder;
    auto installed = install_application(write_release(dir.path(), "0.1.0", "#!/bin/sh\n", c.entry, c.icons), data_home);
    // The call fails, yet its message says the version itself was installed; only the menu entry
    // is missing.
    ASSERT_FALSE(installed) << c.what;
    EXPECT_THAT(installed.error(), HasSubstr("Installed kalo-test-app 0.1.0, but its menu entry was not written: "))
        << c.what;
    EXPECT_THAT(installed.error(), HasSubstr(c.error)) << c.what;
    // Neither folder exists, so no icon is written even when only the entry's JSON is at fault.
    EXPECT_FALSE(fs::exists(data_home / "applications")) << c.what;
    EXPECT_FALSE(fs::exists(data_home / "icons")) << c.what;
  }
}

}  // namespace
}  // namespace kalo::updates
