/*
 * These tests cover extract_archive, remove_tree, install_version, locate_layout and open_layout.
 * Archives are built by test::write_entries from Entry lists; judging by use, an entry holds a
 * path, contents, a type, a mode, an optional link target and a flag that makes the target a hard
 * link. A refused extraction must leave no output folder and no file written outside it.
 * install_version must switch the current link only for a release whose manifest matches the
 * expected application and version.
 */
#include <gtest/gtest.h>

#include <functional>

#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

using test::Entry;
using test::TempDir;
namespace fs = std::filesystem;

// Links arrive before their targets, with "." parts, doubled slashes, chains and a target that
// does not exist yet. All of these must extract and resolve inside the folder.
TEST(Extraction, KeepsFilesFoldersModesAndLinksInside) {
  TempDir dir;
  const auto archive = dir.path() / "a.tar.gz";
  test::write_entries(archive, {{"./bin", "", AE_IFDIR, 0755},
                                {"bin/app", "#!/bin/sh\n", AE_IFREG, 0755},
                                {"lib/data.txt", "data"},
                                {"bin/data", "", AE_IFLNK, 0777, "../lib/data.txt"},
                                {"lib/copy.txt", "", AE_IFREG, 0644, "lib/data.txt", true},
                                // Links of a release as they come: made before their targets, by
                                // paths with "." parts, chained, and one that leads nowhere yet.
                                {"lib/lib.so", "", AE_IFLNK, 0777, "lib.so.1"},
                                {"lib/lib.so.1", "so"},
                                {"bin/./settings", "", AE_IFLNK, 0777, "../Resources/appsettings.json"},
                                {"Resources//appsettings.json", "{}"},
                                {"here", "", AE_IFLNK, 0777, "."},
                                {"bin/so", "", AE_IFLNK, 0777, "../here/lib/../lib/lib.so"},
                                {"lib/again.so", "", AE_IFREG, 0644, "lib/lib.so", true},
                                {"bin/log", "", AE_IFLNK, 0777, "../cache/later.log"}});
  const auto out = dir.path() / "out";
  auto extracted = extract_archive(archive, out);
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(test::read_text(out / "bin/data"), "data");
  EXPECT_EQ(test::read_text(out / "lib/copy.txt"), "data");
  EXPECT_TRUE((fs::status(out / "bin/app").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // bin/./settings lands as bin/settings; its target climbs to the top and finds
  // Resources/appsettings.json, which was stored as "Resources//appsettings.json".
  EXPECT_EQ(test::read_text(out / "bin/settings"), "{}");
  // Traced from bin: ".." reaches the top, "here" is "." so it stays there, "lib/.." cancels, and
  // lib/lib.so leads to lib.so.1, which holds "so".
  EXPECT_EQ(test::read_text(out / "bin/so"), "so");
  // A hard link to a symbolic link copies the link itself, keeping its target "lib.so.1", rather
  // than the file it leads to.
  EXPECT_EQ(fs::read_symlink(out / "lib/again.so"), fs::path("lib.so.1"));
  // A dangling link that stays inside the folder is kept as written.
  EXPECT_EQ(fs::read_symlink(out / "bin/log"), fs::path("../cache/later.log"));
}

// Every case must fail as a whole: no output folder, no kalo-escape file in either place, and
// outside.txt unchanged.
TEST(Extraction, RefusesEntriesThatLeaveTheFolderOrAreSpecial) {
  // Where the absolute entries point: a folder of the test's own, so that an
  // escape would write nowhere else.
  const TempDir elsewhere;
  // An absolute path under a folder of this test, so that even an absolute escape stays inside the
  // test's own files.
  const std::string escape = (elsewhere.path() / "kalo-escape").string();
  const std::pair<const char*, std::vector<Entry>> cases[] = {
      {"absolute path", {{escape, "x"}}},
      {"dot-dot path", {{"bin/../../kalo-escape", "x"}}},
      {"absolute symbolic link", {{"evil", "", AE_IFLNK, 0777, "/etc/passwd"}}},
      {"symbolic link upwards", {{"bin/evil", "", AE_IFLNK, 0777, "../../kalo-escape"}}},
      {"write through a link", {{"up", "", AE_IFLNK, 0777, "."}, {"up/x", "y"}, {"lnk", "", AE_IFLNK, 0777, elsewhere.path().string()},
                                {"lnk/kalo-escape", "x"}}},
      // Each link reads as inside on its own; followed, e already is the parent.
      {"chain of links upwards", {{"d", "", AE_IFLNK, 0777, "."}, {"e", "", AE_IFLNK, 0777, "d/.."},
                                  {"f", "", AE_IFLNK, 0777, "e/.."}, {"g", "", AE_IFLNK, 0777, "f/.."},
                                  {"h", "", AE_IFLNK, 0777, "g/.."}}},
      {"chain through a folder link", {{"bin", "", AE_IFDIR, 0755}, {"bin/up", "", AE_IFLNK, 0777, ".."},
                                       {"bin/out", "", AE_IFLNK, 0777, "up/.."}}},
      {"hard link outside", {{"evil", "", AE_IFREG, 0644, "../outside.txt", true}}},
      {"absolute hard link", {{"evil", "", AE_IFREG, 0644, "/etc/passwd", true}}},
      {"hard link to a folder", {{"bin", "", AE_IFDIR, 0755}, {"bin/app", "x"}, {"alias", "", AE_IFREG, 0644, "bin", true}}},
      // Lexically inside, never resolvable.
      {"link to itself", {{"bin", "", AE_IFDIR, 0755}, {"l", "", AE_IFLNK, 0777, "l"}}},
      {"two links to each other", {{"a", "", AE_IFLNK, 0777, "b"}, {"b", "", AE_IFLNK, 0777, "a"}}},
      {"character device", {{"dev", "", AE_IFCHR, 0644}}},
      {"FIFO", {{"fifo", "", AE_IFIFO, 0644}}},
  };
  for (const auto& [what, entries] : cases) {
    TempDir dir;
    test::write_text(dir.path() / "outside.txt", "keep");
    const auto archive = dir.path() / "a.tar.gz";
    test::write_entries(archive, entries);
    // The output sits two levels below dir, so a target one or two levels above it still lands
    // inside dir, where the test can look for it.
    const auto out = dir.path() / "sub" / "out";
    // Only the parent is created; extraction creates the output folder itself and must remove it
    // again on failure.
    fs::create_directories(out.parent_path());
    EXPECT_FALSE(extract_archive(archive, out)) << what;
    EXPECT_FALSE(fs::exists(out)) << what << ": partial extraction left behind";
    EXPECT_FALSE(fs::exists(dir.path() / "kalo-escape")) << what;
    EXPECT_FALSE(fs::exists(escape)) << what;
    EXPECT_EQ(test::read_text(dir.path() / "outside.txt"), "keep") << what;
  }
}

// Concatenates part the given number of times; zero or fewer gives an empty string.
std::string repeated(std::string_view part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

// Each link below leads outside the folder only when followed as the filesystem would follow it.
// It must be refused with the same message and a release fault, whether or not its target exists.
TEST(Extraction, RefusesALinkThatLeadsOutWhetherItsTargetExistsOrNot) {
  TempDir dir;
  test::write_text(dir.path() / "outside.txt", "keep");
  // Each form twice: to the file beside the extraction, and to a name beside
  // it that nothing has (yet). Extractions go to dir/<n>.
  const std::string deep = repeated("d/", 20) + "h";
  const std::pair<const char*, std::function<std::vector<Entry>(const std::string& name)>> forms[] = {
      {"a top-level hard link to a deep link",
       [&](const std::string& name) -> std::vector<Entry> {
         // With the leading root dropped, dir/outside.txt becomes a relative path. Twenty "../"
         // climb from the deep folder back to the top. The hard link "h" copies the symbolic link
         // to the top level, where the same twenty "../" climb past the filesystem root and then
         // name dir/<name>.
         const std::string from_top = (dir.path() / name).relative_path().string();
         return {{deep, "", AE_IFLNK, 0777, repeated("../", 20) + from_top}, {"h", "", AE_IFREG, 0644, deep, true}};
       }},
      {"a link whose own path has \"./\" parts",
       [&](const std::string& name) -> std::vector<Entry> {
         // The link's folder is only Resources. Counted by parts, the forty "./" would make it
         // look forty-one levels deep, yet the forty "../" climb past the root to dir/<name>.
         const std::string from_top = (dir.path() / name).relative_path().string();
         return {{"Resources/" + repeated("./", 40) + "appsettings.json", "", AE_IFLNK, 0777,
                  repeated("../", 40) + from_top}};
       }},
      {"a chain through a link to its own folder",
       [](const std::string& name) -> std::vector<Entry> {
         // d is the folder itself, so d/.. is already dir, and e leads to dir/<name>.
         return {{"d", "", AE_IFLNK, 0777, "."}, {"e", "", AE_IFLNK, 0777, "d/../" + name}};
       }},
      {"a link whose own path has empty parts",
       [](const std::string& name) -> std::vector<Entry> {
         // The empty part is not a level: from Resources, "../../" reaches dir, beside the output
         // folder dir/<n>.
         return {{"Resources//cfg", "", AE_IFLNK, 0777, "../../" + name}};
       }},
  };
  int n = 0;
  for (const auto& [what, entries] : forms) {
    // outside.txt exists beside the output; missing.txt never does.
    for (const std::string name : {"outside.txt", "missing.txt"}) {
      const std::string label = std::string(what) + ", to " + name;
      const auto archive = dir.path() / "a.tar.gz";
      test::write_entries(archive, entries(name));
      // Each attempt gets a fresh numbered folder, so a leftover from one attempt cannot hide
      // another.
      const auto out = dir.path() / std::to_string(n++);
      InstallFault fault = InstallFault::none;
      auto extracted = extract_archive(archive, out, &fault);
      ASSERT_FALSE(extracted) << label;
      EXPECT_NE(extracted.error().find("The archive has a link leaving its folder: "), std::string::npos)
          << label << ": " << extracted.error();
      EXPECT_EQ(fault, InstallFault::release) << label;
      // symlink_status, so even a dangling link left at the output path counts as a leftover.
      EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << label << ": partial extraction left behind";
    }
  }
  EXPECT_EQ(test::read_text(dir.path() / "outside.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.txt"));
}

// The entry "./" for the folder itself is accepted. Modes are raised so the owner can always use
// the entries: a folder with mode 0 becomes 0700, a file with mode 0 becomes 0600, and 0444
// becomes 0644. Modes of 0755 stay as they are.
TEST(Extraction, TakesTheFolderEntryOfAPlainTarAndGivesTheOwnerItsEntriesWhateverTheirModes) {
  TempDir dir;
  const auto archive = dir.path() / "a.tar.gz";
  // As `tar -C dir -czf a.tar.gz .` writes it, with entries nobody may read.
  test::write_entries(archive, {{"./", "", AE_IFDIR, 0700},
                                {"./locked", "", AE_IFDIR, 0},
                                {"./locked/secret", "s", AE_IFREG, 0},
                                {"./open", "o", AE_IFREG, 0444},
                                {"./bin/", "", AE_IFDIR, 0755},
                                {"./bin/app", "#!/bin/sh\n", AE_IFREG, 0755}});
  const auto out = dir.path() / "out";
  InstallFault fault = InstallFault::none;
  ASSERT_TRUE(extract_archive(archive, out, &fault));
  EXPECT_EQ(fault, InstallFault::none);
  const std::pair<const char*, unsigned> modes[] = {{"locked", 0700}, {"locked/secret", 0600}, {"open", 0644},
                                                   {"bin", 0755}, {"bin/app", 0755}};
  for (const auto& [name, mode] : modes)
    EXPECT_EQ(static_cast<unsigned>(fs::status(out / name).permissions()), mode) << name;
  EXPECT_EQ(test::read_text(out / "locked/secret"), "s");
}

// The tree holds folders with no permissions at all, and a link to dir that must be removed as a
// link, never followed.
TEST(Extraction, RemoveTreeRemovesFoldersTheirOwnerCannotEnter) {
  TempDir dir;
  const auto tree = dir.path() / "tree";
  test::write_text(tree / "a/b/file", "x");
  test::write_text(dir.path() / "kept", "k");
  // If this link were followed, "kept" would be removed with the tree.
  fs::create_directory_symlink(dir.path(), tree / "a/up");  // never followed
  fs::permissions(tree / "a/b", fs::perms::none);
  fs::permissions(tree / "a", fs::perms::none);
  remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test::read_text(dir.path() / "kept"), "k");
}

// Half of a compressed archive holding 100000 'x' characters; the stream ends early, and nothing
// may be left at the output.
TEST(Extraction, RefusesDamagedArchives) {
  TempDir dir;
  const auto archive = dir.path() / "a.tar.gz";
  test::write_entries(archive, test::release_entries("0.2.0", std::string(100000, 'x')));
  const std::string bytes = test::read_text(archive);
  test::write_text(archive, bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(extract_archive(archive, dir.path() / "out"));
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(InstalledLayout, InstallLocatesAndSwapsCurrent) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  // The root is the application id folder inside the given parent.
  EXPECT_EQ(installed.layout.root, dir.path() / test::kAppId);
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.1.0"));
  EXPECT_TRUE(fs::exists(installed.layout.version_folder("0.1.0") / "Resources/appsettings.json"));

  // Through the `current` link as well as directly.
  for (const fs::path& exe : {installed.exe, installed.layout.current_link() / "bin/app"}) {
    // Both paths must resolve to the same root and the installed version 0.1.0.
    auto located = locate_layout(exe);
    ASSERT_TRUE(located) << located.error();
    EXPECT_EQ(located->installed.version, "0.1.0");
    // Compared as canonical paths, because the located root may be reached through the current
    // link.
    EXPECT_EQ(fs::canonical(located->root), fs::canonical(installed.layout.root));
  }

  const auto archive = dir.path() / "b.tar.gz";
  test::write_entries(archive, test::release_entries("0.2.0", "#!/bin/sh\n"));
  // Installs 0.2.0 for the test application id, then switches current to it; open_layout reads
  // that version back.
  ASSERT_TRUE(install_version(installed.layout.root, archive, test::kAppId, "0.2.0"));
  EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.2.0"));
  EXPECT_EQ(open_layout(installed.layout.root)->installed.version, "0.2.0");
}

// Each bad release must fail, leave current at 0.1.0, and leave no 0.2.0 version folder.
TEST(InstalledLayout, ABadReleaseLeavesTheCurrentVersion) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  auto no_program = test::release_entries("0.2.0", "");
  // Removes the entry at index 2 of the release list; the case names this as the release with no
  // program.
  no_program.erase(no_program.begin() + 2);
  const std::pair<const char*, std::vector<Entry>> cases[] = {
      {"other version in its manifest", test::release_entries("0.3.0", "#!/bin/sh\n")},
      {"other application", test::release_entries("0.2.0", "#!/bin/sh\n", "someone-else")},
      {"no manifest", {{"bin/app", "#!/bin/sh\n", AE_IFREG, 0755}}},
      {"no program", no_program},
      {"entry leaving the folder", {{"../../escape", "x"}}},
  };
  for (const auto& [what, entries] : cases) {
    const auto archive = dir.path() / "b.tar.gz";
    test::write_entries(archive, entries);
    EXPECT_FALSE(install_version(installed.layout.root, archive, test::kAppId, "0.2.0")) << what;
    EXPECT_EQ(fs::read_symlink(installed.layout.current_link()), fs::path("versions/0.1.0")) << what;
    EXPECT_FALSE(fs::exists(installed.layout.version_folder("0.2.0"))) << what;
  }
}

// A path outside any layout, a version folder without a manifest, and a path that does not exist
// are all reported as not installed.
TEST(InstalledLayout, AnExecutableOutsideALayoutIsNotInstalled) {
  TempDir dir;
  test::write_text(dir.path() / "versions/0.1.0/bin/app", "", fs::perms(0755));  // no manifest
  for (const fs::path& exe : {fs::path("/bin/sh"), dir.path() / "versions/0.1.0/bin/app", dir.path() / "missing"}) {
    auto located = locate_layout(exe);
    ASSERT_FALSE(located) << exe;
    EXPECT_NE(located.error().find("not installed"), std::string::npos) << located.error();
  }
  // A link is named by what it leads to, as the running program is by its own file.
  for (const fs::path& link : {fs::path("/proc/self/exe"), fs::path("/bin/sh")}) {
    // A link is resolved first, so the error names its canonical target; /proc/self/exe names the
    // running test binary.
    auto located = locate_layout(link);
    ASSERT_FALSE(located) << link;
    EXPECT_EQ(located.error(), "The application is not installed: " + fs::canonical(link).string() +
                                   " is not inside an installed version folder");
  }
}

}  // namespace
}  // namespace kalo::updates
