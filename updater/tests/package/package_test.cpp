// The updater's Debian package as CPack made it from this build: its control
// fields, its exact file list, its menu entry and icons, and the program from a
// tree extracted with dpkg-deb, started as the menu entry names it. Nothing is
// installed on the machine; the browser is a recording stand-in on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../../../support/tests/run_command.hpp"
#include "../desktop/desktop_entry_file.hpp"
#include "kalo/support/json.hpp"
#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPackage = "kalo-firmware-updater";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kEntryFile = "usr/share/applications/com.kalo.firmwareupdater.desktop";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The one package the fixture made in KALO_PACKAGE_DIR.
std::filesystem::path package_file() {
  const std::string architecture = trimmed(run_command({"dpkg", "--print-architecture"}).output);
  return std::filesystem::path(KALO_PACKAGE_DIR) / (std::string(kPackage) + "_" + kVersion + "_" + architecture + ".deb");
}

std::string field(const std::string& name) {
  return trimmed(run_command({"dpkg-deb", "--field", package_file().string(), name}).output);
}

// Key=value lines of a desktop entry's main group.
std::map<std::string, std::string> entry_keys(const std::string& text) {
  return desktop_entry_group(text, "Desktop Entry");
}

// The paragraphs of a deb822 file (a copyright file): field -> value, a
// continued value's lines joined with line feeds.
std::vector<std::map<std::string, std::string>> paragraphs(const std::string& text) {
  std::vector<std::map<std::string, std::string>> all(1);
  std::string last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!all.back().empty()) all.emplace_back();
    } else if (line.starts_with(" ")) {
      all.back()[last] += "\n" + line.substr(1);
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      last = line.substr(0, colon);
      all.back()[last] = trimmed(line.substr(colon + 1).erase(0, line[colon + 1] == ' ' ? 1 : 0));
    }
  }
  if (all.back().empty()) all.pop_back();
  return all;
}

// A continued value as text: the " ." lines that stand for empty ones made
// empty, and each line's trailing blanks dropped.
std::string unfolded(const std::string& value) {
  std::string text;
  std::istringstream in(value);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    text += (line == "." ? "" : line) + "\n";
  }
  return trimmed(text);
}

// The short names of a License field's expression ("A and B or C").
std::set<std::string> license_names(const std::string& license) {
  std::set<std::string> names;
  std::istringstream words(license.substr(0, license.find('\n')));
  for (std::string word; words >> word;) {
    if (word != "and" && word != "or") names.insert(word);
  }
  return names;
}

// Width x height from a PNG's header.
std::string png_size(const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return "not a PNG";
  auto word = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
  };
  return std::to_string(word(16)) + "x" + std::to_string(word(20));
}

class ExtractedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(package_file())) << package_file();
    const CommandRun extracted =
        run_command({"dpkg-deb", "-x", package_file().string(), tree().string()}, true);
    ASSERT_EQ(extracted.status, 0) << extracted.output;
  }
  std::filesystem::path tree() const { return dir_ / "root"; }

  TempDir dir_;
};

TEST(DebianPackage, ControlFieldsComeFromTheConfigurationAndTheProgramsLibraries) {
  ASSERT_TRUE(std::filesystem::exists(package_file())) << package_file();
  EXPECT_EQ(field("Package"), kPackage);
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(field("Architecture"), trimmed(run_command({"dpkg", "--print-architecture"}).output));
  // A one-line summary that is not the name, and a description of what the program does.
  const std::string description = field("Description");
  EXPECT_THAT(description, ::testing::StartsWith("firmware updater for KX9 glasses\n "));
  EXPECT_THAT(description, HasSubstr("downloads a firmware image"));
  EXPECT_EQ(field("Maintainer"), "KALO Firmware Team <firmware@kalo.example>");
  EXPECT_EQ(field("Recommends"), "xdg-utils");
  const std::string depends = field("Depends");
  for (const char* library : {"libc6 (", "libgtk-3-0 (", "libwebkit2gtk-4.1-0 (", "libcurl4 (", "libstdc++6 ("})
    EXPECT_THAT(depends, HasSubstr(library));
  // The menu entry's Quit runs gapplication.
  EXPECT_THAT(depends, HasSubstr("libglib2.0-bin"));
  // WebKit is opened at run time: its release is the one its functions need, not the build machine's.
  EXPECT_THAT(depends, HasSubstr("libwebkit2gtk-4.1-0 (>= 2.40)"));
  // No maintainer scripts: the icon cache and the menu are refreshed by the system's triggers.
  const CommandRun control = run_command({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar -t | sort", "sh", package_file().string()});
  EXPECT_EQ(control.output, "./control\n./md5sums\n");
}

TEST(DebianPackage, HoldsTheProgramItsMenuEntryAndItsIconsOnly) {
  const CommandRun listing = run_command({"dpkg-deb", "--contents", package_file().string()});
  ASSERT_EQ(listing.status, 0);
  std::map<std::string, std::string> files;  // path -> "mode owner"
  std::istringstream in(listing.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, day, time, path;
    fields >> mode >> owner >> size >> day >> time >> path;
    files[path] = mode + " " + owner;
  }
  std::map<std::string, std::string> expected;
  const std::string folder = "drwxr-xr-x root/root";
  for (const char* path : {"./usr/", "./usr/bin/", "./usr/share/", "./usr/share/applications/", "./usr/share/icons/",
                           "./usr/share/icons/hicolor/", "./usr/share/doc/", "./usr/share/doc/kalo-firmware-updater/",
                           "./usr/share/man/", "./usr/share/man/man1/"})
    expected[path] = folder;
  for (const char* path : {"./usr/share/doc/kalo-firmware-updater/copyright",
                           "./usr/share/doc/kalo-firmware-updater/changelog.gz",
                           "./usr/share/man/man1/kalo-firmware-updater.1.gz"})
    expected[path] = "-rw-r--r-- root/root";
  expected["./usr/bin/kalo-firmware-updater"] = "-rwxr-xr-x root/root";
  expected["./usr/share/applications/com.kalo.firmwareupdater.desktop"] = "-rw-r--r-- root/root";
  for (const std::string size : {"32x32", "128x128", "256x256"}) {
    expected["./usr/share/icons/hicolor/" + size + "/"] = folder;
    expected["./usr/share/icons/hicolor/" + size + "/apps/"] = folder;
    expected["./usr/share/icons/hicolor/" + size + "/apps/com.kalo.firmwareupdater.png"] = "-rw-r--r-- root/root";
  }
  EXPECT_EQ(files, expected);
}

// Debian's own checks of a package: no error, no warning, and the program
// built with every hardening flag they look for.
TEST(DebianPackage, LintianReportsNoErrorWarningOrHardeningTag) {
  const CommandRun lint = run_command({"lintian", "-I", "--no-tag-display-limit", package_file().string()});
  ASSERT_NE(lint.status, -1) << "lintian did not run (bash scripts/setup installs it): " << lint.output;
  std::vector<std::string> faults;
  std::istringstream in(lint.output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("E: ") || line.starts_with("W: ") || line.find(" hardening-") != std::string::npos)
      faults.push_back(line);
  }
  EXPECT_THAT(faults, ::testing::IsEmpty()) << lint.output;
  EXPECT_EQ(lint.status, 0) << lint.output;
}

TEST_F(ExtractedPackage, TheManualPageAndTheChangelogReadAsTheirToolsWant) {
  const auto doc = tree() / "usr/share/doc/kalo-firmware-updater";
  const CommandRun version = run_command(
      {"sh", "-c", "gzip -dc \"$1\" | dpkg-parsechangelog -l - -S Version", "sh", (doc / "changelog.gz").string()});
  EXPECT_EQ(trimmed(version.output), kVersion);
  // No name or time stamp in the compressed files: the same build gives the same package.
  for (const auto& file : {doc / "changelog.gz", tree() / "usr/share/man/man1/kalo-firmware-updater.1.gz"}) {
    const std::string bytes = read_file(file);
    ASSERT_GE(bytes.size(), 10u) << file;
    EXPECT_EQ(bytes.substr(3, 5), std::string(5, '\0')) << file << ": flags and time stamp";
  }
  const CommandRun page = run_command({"sh", "-c", "MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null", "sh",
                                       (tree() / "usr/share/man/man1/kalo-firmware-updater.1.gz").string()});
  EXPECT_EQ(page.output, "");
}

// Every field filled from the build's values: names, the maintainer, the holders.
TEST_F(ExtractedPackage, TheCopyrightFileNamesTheProgramItsContactAndItsHolders) {
  const auto copyright = paragraphs(read_file(tree() / "usr/share/doc/kalo-firmware-updater/copyright"));
  // The header and our own stanza first; the bundled page's stanza and licences follow.
  ASSERT_GE(copyright.size(), 3u);
  EXPECT_EQ(copyright[0], (std::map<std::string, std::string>{
                              {"Format", "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"},
                              {"Upstream-Name", "kalo-firmware-updater"},
                              {"Upstream-Contact", "KALO Firmware Team <firmware@kalo.example>"}}));
  EXPECT_EQ(copyright[1].at("Files"), "*");
  EXPECT_EQ(copyright[1].at("Copyright"), "2026 the KALO Firmware Updater authors");
  EXPECT_THAT(copyright[1].at("License"), ::testing::StartsWith("other\n"));
  for (const auto& paragraph : copyright) {
    for (const auto& [name, value] : paragraph) {
      EXPECT_FALSE(value.empty()) << name;
      EXPECT_THAT(value, Not(::testing::ContainsRegex("@[A-Z_]+@"))) << name;
    }
  }
}

// The page the program embeds bundles npm packages whose licences want their
// notice in every copy: each package of the page build's list is named in the
// copyright file's stanza for them with its version and licence, and its
// licence text, copyright lines included, is a License paragraph of its own.
// The file stays whole in the format's terms, which lintian reads in source
// packages only: every short name a stanza uses has one paragraph, and every
// paragraph is used.
TEST_F(ExtractedPackage, TheCopyrightFileCarriesEveryBundledPackageWithItsVersionLicenceAndText) {
  const auto list = kalo::json::parse(read_file(KALO_UPDATER_PAGE_LICENSES));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_TRUE(list.value().as_array());
  const auto copyright = paragraphs(read_file(tree() / "usr/share/doc/kalo-firmware-updater/copyright"));

  std::map<std::string, std::string> texts;  // short name -> licence text
  std::set<std::string> used;
  const std::map<std::string, std::string>* page = nullptr;
  for (const auto& paragraph : copyright) {
    if (!paragraph.contains("License")) continue;
    const std::string& license = paragraph.at("License");
    if (paragraph.contains("Files")) {
      if (paragraph.at("Files").starts_with("updater/web/node_modules/")) page = &paragraph;
      if (license.find('\n') == std::string::npos) used.merge(license_names(license));
    } else {
      const std::string name = license.substr(0, license.find('\n'));
      EXPECT_FALSE(texts.contains(name)) << "two License paragraphs for " << name;
      texts[name] = unfolded(license.substr(std::min(license.size(), name.size() + 1)));
    }
  }
  ASSERT_NE(page, nullptr) << "no stanza for the bundled page's packages";
  for (const auto& name : used) EXPECT_TRUE(texts.contains(name)) << "no License paragraph for " << name;
  for (const auto& [name, text] : texts) EXPECT_TRUE(used.contains(name)) << name << " is used by no stanza";

  const std::string comment = page->at("Comment") + "\n";
  std::set<std::string> listed;
  for (const auto& entry : *list.value().as_array()) {
    const auto string_of = [&](const char* key) {
      const auto* value = entry.find(key);
      return value && value->as_string() ? *value->as_string() : std::string("<no ") + key + ">";
    };
    const std::string name = string_of("name"), version = string_of("version"), license = string_of("identifier");
    const std::string text = string_of("text");
    listed.insert(name);
    SCOPED_TRACE(name + " " + version);
    // "<name> <version> (<licence>; text: <short name>)" on a line of its own.
    const std::string line = "\n" + name + " " + version + " (" + license + "; text: ";
    const auto at = comment.find(line);
    ASSERT_NE(at, std::string::npos) << comment;
    const auto start = at + line.size();
    const std::string short_name = comment.substr(start, comment.find(")\n", start) - start);
    EXPECT_TRUE(short_name.starts_with(license + "~")) << short_name;
    EXPECT_TRUE(used.contains(short_name)) << short_name;
    EXPECT_EQ(texts[short_name], unfolded(text));
    EXPECT_THAT(page->at("Files"), HasSubstr("node_modules/" + name + "/*"));
    std::istringstream lines(text);
    for (std::string notice; std::getline(lines, notice);) {
      if (notice.starts_with("Copyright")) {
        EXPECT_THAT(page->at("Copyright"), HasSubstr(trimmed(notice)));
      }
    }
  }
  // What the page imports itself is among them, so the list is the bundle's.
  for (const char* name : {"react", "react-dom", "react-router", "@mui/material", "@emotion/react", "@emotion/styled"})
    EXPECT_TRUE(listed.contains(name)) << name;
}

TEST_F(ExtractedPackage, TheMenuEntryIsValidAndNamesTheProgramAndTheBundleIcons) {
  const std::filesystem::path entry = tree() / kEntryFile;
  const CommandRun validated = run_command({"desktop-file-validate", entry.string()}, true);
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "");
  const auto keys = entry_keys(read_file(entry));
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "KALO Firmware Updater");
  EXPECT_EQ(keys.at("Exec"), "kalo-firmware-updater");
  EXPECT_EQ(keys.at("Icon"), "com.kalo.firmwareupdater");
  EXPECT_EQ(keys.at("Categories"), "Utility;");
  EXPECT_EQ(keys.at("Comment"), "Update the firmware of KX9 glasses");
  EXPECT_THAT(keys.at("Keywords"), HasSubstr("firmware;"));
  EXPECT_EQ(keys.at("Terminal"), "false");
  EXPECT_TRUE(std::filesystem::exists(tree() / "usr/bin" / keys.at("Exec")));
  // The window a person sees is the browser's: the entry names no window class.
  EXPECT_FALSE(keys.contains("StartupWMClass"));
  // Quit asks the running copy, found by the program's identifier on the session bus.
  EXPECT_EQ(keys.at("Actions"), "quit;");
  const auto quit = desktop_entry_group(read_file(entry), "Desktop Action quit");
  EXPECT_EQ(quit, (std::map<std::string, std::string>{{"Name", "Quit"},
                                                      {"Exec", "gapplication action com.kalo.firmwareupdater quit"}}));

  // Each bundle icon sits in the theme folder of its own size.
  const std::filesystem::path icons = KALO_UPDATER_ICON_DIR;
  const std::pair<const char*, const char*> placed[] = {
      {"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"256x256", "128x128@2x.png"}};
  for (const auto& [size, source] : placed) {
    const auto icon = tree() / "usr/share/icons/hicolor" / size / "apps" / (keys.at("Icon") + ".png");
    EXPECT_EQ(png_size(icon), size);
    EXPECT_EQ(read_file(icon), read_file(icons / source)) << size;
  }
}

TEST_F(ExtractedPackage, TheProgramStartedAsTheEntrySaysServesOpensThePageAndEndsOnTheEntrysQuit) {
  write_recording_program(dir_ / "bin/xdg-open", dir_ / "xdg-open.args");
  const auto keys = entry_keys(read_file(tree() / kEntryFile));
  ChildOptions options;
  // The entry's Exec is a program name, found on PATH as a desktop finds it.
  options.argv = {(tree() / "usr/bin" / keys.at("Exec")).string()};
  // Only the stand-in opener and the package's program: no browser installed on the machine is found.
  options.env = {{"PATH", (dir_ / "bin").string() + ":" + (tree() / "usr/bin").string()},
                 {"HOME", (dir_ / "home").string()},
                 {"XDG_DATA_HOME", ""},
                 {"TMPDIR", dir_.path().string()},
                 {"KALO_TEST_CHROME_PATH", (dir_ / "no-chrome").string()}};
  Child updater(options);
  const auto listening = updater.wait_for_line("Server listening on http://", 30s);
  ASSERT_TRUE(listening) << updater.output();
  EXPECT_EQ(*listening, "Server listening on http://127.0.0.1:8085");
  ASSERT_TRUE(wait_until([] { return port_accepts("127.0.0.1", 8085); }, 10s));
  ASSERT_TRUE(wait_until([&] { return recorded_runs(dir_ / "xdg-open.args").size() == 1; }, 10s));
  EXPECT_THAT(recorded_runs(dir_ / "xdg-open.args"), ElementsAre(ElementsAre("http://localhost:8085")));
  const HttpReply reply = http_post_json(8085, "/api/flash_device", R"({"ip":"127.0.0.1","endpoint":"/update"})");
  EXPECT_EQ(reply.body, R"({"message":"No firmware has been downloaded.","status":"error"})");

  EXPECT_THAT(listening_addresses(updater.pid()), ElementsAre("127.0.0.1:8085"));
  EXPECT_TRUE(updater.alive());

  // The entry's Quit, as a desktop runs it, ends the program it started.
  const auto quit = desktop_entry_group(read_file(tree() / kEntryFile), "Desktop Action quit");
  std::vector<std::string> exec;
  std::istringstream words(quit.at("Exec"));
  for (std::string word; words >> word;) exec.push_back(word);
  const CommandRun asked = run_command(exec, true);
  EXPECT_EQ(asked.status, 0) << asked.output;
  EXPECT_EQ(updater.wait_exit(30s), 0) << updater.output();
}

}  // namespace
}  // namespace kalo::test
