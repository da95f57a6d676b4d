/*
 * Tests the launcher's settings layer in three parts. parse_app_settings turns a file's text into
 * an AppSettings record or an error. debug_form and debug_text render a record or a string in a
 * quoted, escaped debug notation. load_app_settings searches candidate locations and reports its
 * progress on standard output and standard error. The parse cases compare whole records built by
 * required and full, while the search tests build a bundle-like folder tree in a fresh temporary
 * directory and capture both streams around each load, so the exact lines and their order are
 * checked.
 */
#include "settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kalo/test/temp_dir.hpp"

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One table row: a name that SCOPED_TRACE shows when an assertion fails, the input text, and the
// record expected back.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<AppSettings> expected;  // nothing: a parse failure
};

// Builds a record holding only the three fields every accepted text must carry; the optional
// fields stay unset, which is what the null-as-absent and unknown-key cases expect.
AppSettings required(std::string url, std::string exename, std::string update_url) {
  AppSettings s;
  s.url = std::move(url);
  s.exename = std::move(exename);
  s.update_url = std::move(update_url);
  return s;
}

// The record every all-fields case must equal, whether its text is an object in either key order
// or a seven-element array; one argument contains a space to show that list items are kept whole.
AppSettings full() {
  AppSettings s = required("http://127.0.0.1:9/", "prog", "http://127.0.0.1:9/feed");
  s.process_name = "proc";
  s.exeargs = std::vector<std::string>{"-a", "b c"};
  s.create_system_tray = false;
  s.open_in_background = true;
  return s;
}

TEST(ParseAppSettings, FileTextsGiveTheRecordOrAFailure) {
  // The smallest accepted object, reused by the cases that add bytes before or after it, so only
  // the added bytes decide the failure.
  const std::string minimal = R"({"url":"u","exename":"e","update_url":"x"})";
  AppSettings with_empty_args = required("u", "e", "x");
  // An explicitly empty list differs from an unset optional, so this record does not equal
  // required("u", "e", "x").
  with_empty_args.exeargs = std::vector<std::string>{};
  // The C++ literal holds the characters that the JSON escapes in the matching case must decode
  // to: a quote, a backslash, e-acute as UTF-8 and a newline.
  AppSettings escaped = required("a\"b\\c\u00e9\n", "", "x");
  // The array form is positional, in the order url, exename, process_name, exeargs, update_url,
  // create_system_tray, open_in_background, and takes exactly seven elements, with null as absent
  // just as in the object form. Failures include a byte-order mark, trailing content, any repeated
  // key even when both values would be valid, wrong value types, and top-level values that are
  // neither object nor array.
  const ParseCase cases[] = {
      {"object, all fields",
       R"({"url":"http://127.0.0.1:9/","exename":"prog","process_name":"proc","exeargs":["-a","b c"],)"
       R"("update_url":"http://127.0.0.1:9/feed","create_system_tray":false,"open_in_background":true})",
       full()},
      {"object, keys in another order, surrounded by blanks",
       " \t\r\n" R"({"open_in_background":true,"create_system_tray":false,"update_url":"http://127.0.0.1:9/feed",)"
       R"("exeargs":["-a","b c"],"process_name":"proc","exename":"prog","url":"http://127.0.0.1:9/"})" "\n\n  \r\n",
       full()},
      {"required keys and an unknown nested key",
       R"({"url":"u","exename":"e","update_url":"x","extra":{"a":[1,{"b":null}],"c":"d"}})",
       required("u", "e", "x")},
      {"null as absent", R"({"url":"u","exename":"e","update_url":"x","process_name":null,"exeargs":null,)"
                         R"("create_system_tray":null,"open_in_background":null})",
       required("u", "e", "x")},
      {"empty exeargs is a present list", R"({"url":"u","exename":"e","update_url":"x","exeargs":[]})",
       with_empty_args},
      {"escapes decoded, empty string accepted", R"({"url":"a\"b\\c\u00e9\n","exename":"","update_url":"x"})",
       escaped},
      {"array of seven", R"(["u","e",null,null,"x",null,null])", required("u", "e", "x")},
      {"array of seven, all set", R"(["http://127.0.0.1:9/","prog","proc",["-a","b c"],"http://127.0.0.1:9/feed",false,true])",
       full()},
      {"key compared exactly", R"({"URL":"u","exename":"e","update_url":"x"})", std::nullopt},
      {"array of six", R"(["u","e",null,null,"x",null])", std::nullopt},
      {"array of eight", R"(["u","e",null,null,"x",null,null,null])", std::nullopt},
      {"empty file", "", std::nullopt},
      {"only blanks", " \n\t\r\n", std::nullopt},
      {"invalid JSON", R"({"url":"u",)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + minimal, std::nullopt},
      {"second value after the record", minimal + " {}", std::nullopt},
      {"stray character after the record", minimal + "x", std::nullopt},
      {"duplicate key", R"({"url":"u","exename":"e","update_url":"x","url":"v"})", std::nullopt},
      {"duplicate optional key", R"({"url":"u","exename":"e","update_url":"x","exeargs":null,"exeargs":[]})",
       std::nullopt},
      {"missing update_url", R"({"url":"u","exename":"e"})", std::nullopt},
      {"required field null", R"({"url":null,"exename":"e","update_url":"x"})", std::nullopt},
      {"number for a text", R"({"url":1,"exename":"e","update_url":"x"})", std::nullopt},
      {"boolean for a text", R"({"url":"u","exename":true,"update_url":"x"})", std::nullopt},
      {"number among exeargs", R"({"url":"u","exename":"e","update_url":"x","exeargs":["a",2]})", std::nullopt},
      {"exeargs as a string", R"({"url":"u","exename":"e","update_url":"x","exeargs":"a"})", std::nullopt},
      {"boolean given as string", R"({"url":"u","exename":"e","update_url":"x","create_system_tray":"false"})",
       std::nullopt},
      {"unknown key with an invalid value", R"({"url":"u","exename":"e","update_url":"x","z":tru})", std::nullopt},
      {"a string", R"("u")", std::nullopt},
      {"a number", "7", std::nullopt},
      {"true", "true", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_app_settings(c.text);
    if (c.expected) {
      // ASSERT returns from the whole test when a parse fails, so value() is not read from an
      // error result, and the remaining cases are not run; the error text explains the failure.
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed.value(), *c.expected);
    } else {
      // Only the failure itself is checked, not its message.
      EXPECT_FALSE(parsed.ok());
    }
  }
}

TEST(AppSettingsDebugForm, WritesFieldsInOrderWithEscapes) {
  // Fields come out in declaration order: unset optionals as None, set ones inside Some(...), and
  // lists in brackets with a comma and a space between items.
  AppSettings s = required("u", "e", "x");
  s.exeargs = std::vector<std::string>{"a", "b"};
  s.create_system_tray = false;
  EXPECT_EQ(debug_form(s),
            R"(AppSettings { url: "u", exename: "e", process_name: None, exeargs: Some(["a", "b"]), update_url: "x", )"
            R"(create_system_tray: Some(false), open_in_background: None })");

  AppSettings t = required("q\"b\\t\tr\rn\n0" + std::string(1, '\0') + "e\x1b" "d\x7f" "c\u0085z\u200b", "\u00e9\u6f22\U0001F600",
                           "");
  t.process_name = "p";
  t.exeargs = std::vector<std::string>{};
  t.create_system_tray = true;
  t.open_in_background = false;
  // The exename's accented letter, CJK character and emoji pass through unescaped, and an empty
  // update_url prints as two quotes.
  EXPECT_EQ(debug_form(t), R"(AppSettings { url: "q\"b\\t\tr\rn\n0\0e\u{1b}d\u{7f}c\u{85}z\u{200b}", )"
                           "exename: \"\u00e9\u6f22\U0001F600\", "
                           R"(process_name: Some("p"), exeargs: Some([]), update_url: "", )"
                           R"(create_system_tray: Some(true), open_in_background: Some(false) })");
}

TEST(AppSettingsDebugForm, EscapesByUnicodeCategory) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Plain U+0020 is kept as it is, but other spaces, separators, format, unassigned, private-use,
  // non-character and C1 control code points are escaped. Combining marks, letters and emoji are
  // left as they are.
  const Case cases[] = {
      {" ", " "},                                      // the one space shown as it is
      {"\u00a0", "\\u{a0}"},                           // no-break space (Zs)
      {"\u2003\u3000", "\\u{2003}\\u{3000}"},          // other spaces (Zs)
      {"\u2028\u2029", "\\u{2028}\\u{2029}"},          // line and paragraph separators
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},  // isolates (Cf)
      {"\u202e\u00ad\ufeff", "\\u{202e}\\u{ad}\\u{feff}"},  // other formats (Cf)
      {"\u0378", "\\u{378}"},                          // unassigned (Cn)
      {"\ue000\U000f0000", "\\u{e000}\\u{f0000}"},    // private use (Co)
      {"\U0010ffff", "\\u{10ffff}"},                   // a non-character (Cn)
      {"\u0085\u009f", "\\u{85}\\u{9f}"},             // C1 controls (Cc)
      {"e\u0301\u00e9\u6f22\U0001F600", "e\u0301\u00e9\u6f22\U0001F600"},  // marks, letters, symbols
  };
  for (const auto& c : cases) {
    // debug_text wraps its result in double quotes, so the expected text is the shown form between
    // two quotes; streaming c.shown labels the failing row.
    EXPECT_EQ(debug_text(c.text), std::string("\"") + c.shown + "\"") << c.shown;
  }
}

// A launcher laid out as in a bundle: <root>/Contents/MacOS/kalo-launcher, with
// <root>/Contents/Resources beside it and a working folder <root>/work/cwd.
class SettingsSearch : public ::testing::Test {
 protected:
  // Creates the three folders the tests write into; the launcher file itself is not created,
  // because only its path is passed to the loader.
  void SetUp() override {
    fs::create_directories(root_ / "Contents/MacOS");
    fs::create_directories(root_ / "Contents/Resources");
    fs::create_directories(root_ / "work/cwd");
  }

  // Binary mode keeps bytes such as 0xFF and line ends exactly as given; the temporary stream is
  // flushed and closed at the end of the statement, before any load reads the file.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path executable() const { return root_ / "Contents/MacOS/kalo-launcher"; }
  fs::path resources_file() const { return root_ / "Contents/Resources/appsettings.json"; }
  fs::path cwd() const { return root_ / "work/cwd"; }

  struct Outcome {
    std::optional<AppSettings> settings;
    std::string out, err;
  };
  // Captures both streams only around load_app_settings, so out and err hold just the loader's
  // lines; the working folder is passed in explicitly rather than taken from the process.
  Outcome load(const std::optional<fs::path>& exe) const {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o;
    o.settings = load_app_settings(exe, cwd());
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  // dir_ is declared before root_, so it is constructed first and root_ can read its path in its
  // initializer.
  kalo::test::TempDir dir_{"kalo-settings"};
  const fs::path root_ = dir_.path();
  const std::string good_ = R"({"url":"u","exename":"e","update_url":"x"})";
};

// Resources beside the executable is searched before the working folder, so its url "u" wins over
// "other".
TEST_F(SettingsSearch, ResourcesFileComesFirstAndABrokenOneHidesTheWorkingFolder) {
  write(resources_file(), good_);
  write(cwd() / "appsettings.json", R"({"url":"other","exename":"e","update_url":"x"})");
  auto found = load(executable());
  ASSERT_TRUE(found.settings);
  EXPECT_EQ(found.settings->url, "u");
  // The printed candidate keeps the unnormalized MacOS/.. segment, so it is built here the same
  // way rather than taken from resources_file().
  const std::string candidate = (root_ / "Contents/MacOS/../Resources/appsettings.json").string();
  EXPECT_EQ(found.out, "📂 Attempting to load appsettings.json...\n📂 Checking executable-relative path: " + candidate +
                           "\n✅ Loaded appsettings.json from Resources directory.\n");
  EXPECT_EQ(found.err, "");

  // A Resources file that exists but does not parse ends the search with no settings; the valid
  // file in the working folder is not used.
  write(resources_file(), R"({"url":"u")");
  auto broken = load(executable());
  EXPECT_FALSE(broken.settings);
  EXPECT_THAT(broken.out, HasSubstr("from Resources directory"));
  EXPECT_EQ(broken.err, "");  // no "not found" line: a file was read
}

// The search order is Resources, then the working folder, then its parent.
TEST_F(SettingsSearch, UnreadableCandidatesAreSkippedInOrder) {
  // Not UTF-8 in Resources, a folder in the working folder: the parent's file wins.
  write(resources_file(), "{\"url\":\"\xff\",\"exename\":\"e\",\"update_url\":\"x\"}");
  // A directory at the working-folder path is skipped like an unreadable file, unlike a regular
  // file that fails to parse.
  fs::create_directory(cwd() / "appsettings.json");
  write(root_ / "work/appsettings.json", good_);
  auto parent = load(executable());
  ASSERT_TRUE(parent.settings);
  EXPECT_THAT(parent.out, HasSubstr("✅ Loaded appsettings.json from parent directory.\n"));

  // Replacing the directory with a good file makes the working folder win, because it is checked
  // before the parent, whose file is still present.
  fs::remove(cwd() / "appsettings.json");
  write(cwd() / "appsettings.json", good_);
  auto current = load(std::nullopt);  // executable unknown: no Resources candidate, no line
  ASSERT_TRUE(current.settings);
  EXPECT_EQ(current.out, "📂 Attempting to load appsettings.json...\n✅ Loaded appsettings.json from current directory.\n");
}

TEST_F(SettingsSearch, OnlyRegularFilesAreRead) {
  // A FIFO (nobody writes to it) and a device in the first places: both are
  // files that cannot be read, and the search goes on at once.
  ASSERT_EQ(::mkfifo(resources_file().c_str(), 0600), 0);
  // A symlink to /dev/zero, a character device that yields endless bytes; a FIFO with no writer
  // would block an open for reading. The load returns only because both candidates are passed over
  // by their type.
  fs::create_symlink("/dev/zero", cwd() / "appsettings.json");
  write(root_ / "work/appsettings.json", good_);
  auto parent = load(executable());
  ASSERT_TRUE(parent.settings);
  EXPECT_THAT(parent.out, HasSubstr("✅ Loaded appsettings.json from parent directory.\n"));
  // Skipped special files leave no line on standard error.
  EXPECT_EQ(parent.err, "");
}

// With no file anywhere, the Resources candidate is still announced on standard output, and the
// single failure line goes to standard error.
TEST_F(SettingsSearch, NothingFoundIsReportedOnStandardError) {
  auto none = load(executable());
  EXPECT_FALSE(none.settings);
  EXPECT_THAT(none.out, HasSubstr("📂 Checking executable-relative path: "));
  EXPECT_EQ(none.err, "⚠️ Failed to find appsettings.json in any expected location.\n");
}

}  // namespace
}  // namespace kalo::launcher
