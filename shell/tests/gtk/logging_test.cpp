// The logging plug-in's line form, its folder, and the restart of a log file that
// grew past its limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kalo/shell/logging.hpp"
#include "kalo/test/temp_dir.hpp"

namespace kalo::shell {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// Each case pins one rule of the line form: one second before the new year rolls the date back to
// 2025-12-31 23:59:59, the 999 ms are dropped rather than rounded up (13:05:09), an empty message
// still leaves the space after the level, and brackets inside the message pass through unchanged.
TEST(LogLine, IsDateTimeTargetLevelThenTheMessageInUtc) {
  struct Case {
    system_clock::time_point when;
    std::string target;
    LogLevel level;
    std::string message;
    std::string line;
  };
  const auto new_year = sys_days{year{2026} / January / 1};
  const std::vector<Case> cases = {
      {new_year, "kalo_shell::app", LogLevel::info, "started", "[2026-01-01][00:00:00][kalo_shell::app][INFO] started"},
      {new_year - 1s, "Gtk", LogLevel::warn, "x", "[2025-12-31][23:59:59][Gtk][WARN] x"},
      {new_year + 13h + 5min + 9s + 999ms, "WebKit", LogLevel::error, "", "[2026-01-01][13:05:09][WebKit][ERROR] "},
      {new_year, "t", LogLevel::debug, "a [b] c", "[2026-01-01][00:00:00][t][DEBUG] a [b] c"},
      {new_year, "t", LogLevel::trace, "m", "[2026-01-01][00:00:00][t][TRACE] m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.when, c.target, c.level, c.message), c.line);
}

// Sets or unsets a variable for its own scope and puts back the earlier value, or the earlier
// absence, when it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is read before any change, so the destructor restores what was there before
    // the object existed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name's storage must outlive the object; the string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// An empty or relative XDG_DATA_HOME is treated like an unset one and falls back to
// HOME/.local/share.
TEST(LogFolder, FollowsXdgDataHomeWithItsDefault) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* xdg;
    std::string folder;
  };
  for (const Case& c : {Case{"/data", "/data/com.example.app/logs"},
                        Case{nullptr, "/home/someone/.local/share/com.example.app/logs"},
                        Case{"", "/home/someone/.local/share/com.example.app/logs"},
                        Case{"relative/path", "/home/someone/.local/share/com.example.app/logs"}}) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(log_folder("com.example.app").string(), c.folder) << (c.xdg ? c.xdg : "(unset)");
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The limit is 40,000 bytes: a file holding exactly 40,000 is appended to, while 40,001 or more is
// emptied first.
TEST(LogFile, IsCreatedWithItsFolderAndRestartedOnlyPastTheLimit) {
  const kalo::test::TempDir dir("kalo-log");
  const std::filesystem::path& root = dir.path();
  const auto folder = root / "deep" / "logs";
  struct Case {
    std::optional<std::size_t> existing;  // bytes already in the file
    bool kept;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{0, true}, Case{39'999, true}, Case{40'000, true},
                        Case{40'001, false}, Case{100'000, false}}) {
    SCOPED_TRACE(c.existing ? std::to_string(*c.existing) : "none");
    // Each case starts with no folder at all, so the nullopt case checks that both missing levels,
    // "deep" and "logs", get created.
    std::filesystem::remove_all(root / "deep");
    const std::string old(c.existing.value_or(0), 'o');
    if (c.existing) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "Product.log", std::ios::binary) << old;
    }
    auto fd = open_log_file(folder, "Product.log");
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_EQ(::write(fd->get(), "new\n", 4), 4);
    fd->reset();
    // For example, 40,000 'o' bytes followed by "new\n" when kept, or only "new\n" when restarted.
    EXPECT_EQ(read_all(folder / "Product.log"), (c.kept ? old : std::string()) + "new\n");
  }
}

// /dev/null is not a directory, so no folder can be made under it, and the error names the path it
// failed on.
TEST(LogFile, AFolderThatCannotBeMadeIsAnError) {
  auto fd = open_log_file("/dev/null/logs", "Product.log");
  ASSERT_FALSE(fd);
  EXPECT_THAT(fd.error(), ::testing::HasSubstr("/dev/null/logs"));
}

}  // namespace
}  // namespace kalo::shell
