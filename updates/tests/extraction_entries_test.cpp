// What an extraction makes of entries that name the same path twice, of links
// that only lead out under another name, and of modes under any umask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "update_fixture.hpp"

namespace kalo::updates {
namespace {

using test::Entry;
using test::TempDir;
namespace fs = std::filesystem;

TEST(ExtractionEntries, ALaterEntryOfTheSameNameWinsButNeverReplacesAFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool extracted;
    const char* file;      // read after a successful extraction
    const char* contents;  // what it holds
  };
  // A later entry of the same name replaces an earlier file or link but never a folder; a folder
  // entry over an existing folder keeps the files already in it. Links are judged once the whole
  // tree is extracted, so a leading-out link counts only if it survives to the end.
  const Case cases[] = {
      {"a file written twice", {{"a/f", "old"}, {"a/f", "new"}}, true, "a/f", "new"},
      {"a link replaced by a file", {{"f", "", AE_IFLNK, 0777, "g"}, {"g", "g"}, {"f", "mine"}}, true, "f", "mine"},
      {"a folder entry after its files", {{"a/f", "x"}, {"a", "", AE_IFDIR, 0700}}, true, "a/f", "x"},
      {"a file over a folder", {{"a/f", "x"}, {"a", "y"}}, false, nullptr, nullptr},
      {"a link over a folder", {{"a/f", "x"}, {"a", "", AE_IFLNK, 0777, "."}}, false, nullptr, nullptr},
      // Links are judged as the tree ends: through d, e led out until a file replaced it.
      {"a link that led out replaced by a file",
       {{"d", "", AE_IFLNK, 0777, "."}, {"e", "", AE_IFLNK, 0777, "d/../x"}, {"e", "mine"}}, true, "e", "mine"},
      {"a file replaced by a link that leads out",
       {{"d", "", AE_IFLNK, 0777, "."}, {"e", "mine"}, {"e", "", AE_IFLNK, 0777, "d/../x"}}, false, nullptr, nullptr},
      {"the link a chain passes replaced by a folder",
       {{"d", "", AE_IFLNK, 0777, "."}, {"e", "", AE_IFLNK, 0777, "d/../f"}, {"d", "", AE_IFDIR, 0755}}, true, "d",
       nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto archive = dir.path() / "a.tar.gz";
    test::write_entries(archive, c.entries);
    const auto out = dir.path() / "out";
    InstallFault fault = InstallFault::none;
    // The fault out-parameter tells the release's faults apart from the disk's.
    EXPECT_EQ(static_cast<bool>(extract_archive(archive, out, &fault)), c.extracted) << c.what;
    // A refused extraction must blame the release and leave no output folder at all.
    if (!c.extracted) {
      EXPECT_EQ(fault, InstallFault::release) << c.what;
      EXPECT_FALSE(fs::exists(out)) << c.what;
      continue;
    }
    // A null contents skips the read, as for the folder d.
    if (c.contents) {
      EXPECT_EQ(test::read_text(out / c.file), c.contents) << c.what;
    }
    // In every extracted case the named path is not a link, so a link that was replaced is really
    // gone.
    EXPECT_FALSE(fs::is_symlink(out / c.file)) << c.what;
  }
}

TEST(ExtractionEntries, AHardLinkThatGivesALinkASecondNameWhereItLeadsOutIsRefused) {
  TempDir dir;
  test::write_text(dir.path() / "outside.txt", "keep");
  // Seen from a/b, ../../outside.txt is out/outside.txt, which does not exist; alias at the top of
  // out gives the same target from two folders higher.
  const auto archive = dir.path() / "a.tar.gz";
  // Inside (and dangling) where it was made; two folders up, the same target
  // is the file beside the extraction.
  test::write_entries(archive, {{"a/b", "", AE_IFDIR, 0755},
                                {"a/b/link", "", AE_IFLNK, 0777, "../../outside.txt"},
                                {"alias", "", AE_IFREG, 0644, "a/b/link", true}});
  // sub/out puts the extraction two levels below dir, so from alias, ../../outside.txt reaches
  // dir/outside.txt.
  const auto out = dir.path() / "sub" / "out";
  fs::create_directories(out.parent_path());
  InstallFault fault = InstallFault::none;
  auto s = extract_archive(archive, out, &fault);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("alias"), std::string::npos) << s.error();
  EXPECT_EQ(fault, InstallFault::release);
  EXPECT_FALSE(fs::exists(out));
  // The file outside the extraction is unchanged.
  EXPECT_EQ(test::read_text(dir.path() / "outside.txt"), "keep");
}

TEST(ExtractionEntries, ModesAreTheArchivesWhateverTheUmask) {
  const std::vector<Entry> entries = {{"bin", "", AE_IFDIR, 0755},   {"bin/app", "#!/bin/sh\n", AE_IFREG, 0755},
                                      {"lib/data", "d", AE_IFREG, 0644}, {"private", "", AE_IFDIR, 0700},
                                      {"shared", "", AE_IFDIR, 0775},    {"group.txt", "g", AE_IFREG, 0664}};
  // The expected modes drop group write from the archive's 0775 and 0664, under every umask
  // including 0.
  const std::pair<const char*, unsigned> modes[] = {{"bin", 0755}, {"bin/app", 0755}, {"lib/data", 0644},
                                                   {"private", 0700}, {"shared", 0755}, {"group.txt", 0644}};
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir dir;
    const auto archive = dir.path() / "a.tar.gz";
    test::write_entries(archive, entries);
    // The umask applies to the whole process, so it is restored right after the extraction and
    // before any assertion.
    const mode_t before = ::umask(mask);
    auto s = extract_archive(archive, dir.path() / "out");
    ::umask(before);
    ASSERT_TRUE(s) << s.error();
    for (const auto& [name, mode] : modes)
      EXPECT_EQ(static_cast<unsigned>(fs::status(dir.path() / "out" / name).permissions()), mode)
          << name << " under umask " << std::oct << mask;
  }
}

}  // namespace
}  // namespace kalo::updates
