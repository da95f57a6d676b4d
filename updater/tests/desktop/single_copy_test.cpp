// One kalo-firmware-updater per user session: a second start on the same session
// bus has the running copy open the page again and ends with 0, and the menu
// entry's Quit action, run as a desktop runs it, ends the running copy with 0.
// Without a session bus every start runs on its own, as it always did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../support/tests/run_command.hpp"
#include "desktop_entry_file.hpp"
#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartLimit = 30s;

// Processes of this build's updater program, whoever started them.
std::set<pid_t> updater_copies() {
  const std::filesystem::path program = std::filesystem::canonical(KALO_UPDATER_PROGRAM);
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) != program) continue;
    // A copy that has ended but is not yet reaped is not running.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') found.insert(std::stoi(name));
  }
  return found;
}

// The command line of an Exec key without quoting or field codes, word by word.
std::vector<std::string> exec_words(const std::string& exec) {
  std::vector<std::string> words;
  std::istringstream in(exec);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class SingleCopy : public ::testing::Test {
 protected:
  void SetUp() override { write_recording_program(chrome_path(), chrome_record(), 60); }

  ChildOptions program(std::map<std::string, std::string> extra = {}) const {
    ChildOptions options;
    options.argv = {KALO_UPDATER_PROGRAM};
    options.env = {{"PATH", stand_in_path(dir_ / "bin")},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_DATA_HOME", ""},
                   {"TMPDIR", dir_.path().string()},
                   {"KALO_TEST_CHROME_PATH", chrome_path().string()}};
    options.env.merge(extra);
    return options;
  }
  std::filesystem::path chrome_path() const { return dir_ / "opt/google/chrome/google-chrome"; }
  std::filesystem::path chrome_record() const { return dir_ / "chrome.args"; }
  std::vector<std::string> chrome_args() const {
    return {"--app=http://localhost:8085", "--enable-experimental-web-platform-features"};
  }

  TempDir dir_;
};

TEST_F(SingleCopy, ASecondStartHasTheRunningCopyOpenThePageAndTheMenusQuitEndsIt) {
  Child first(program());
  ASSERT_TRUE(first.wait_for_line("Server listening on http://", kStartLimit)) << first.output();
  ASSERT_TRUE(wait_until([&] { return recorded_runs(chrome_record()).size() == 1; }, 10s));

  Child second(program());
  EXPECT_EQ(second.wait_exit(kStartLimit), 0);
  while (second.read_line(1s)) {
  }
  // It handed over before it set anything up: no server of its own, not even tried.
  EXPECT_THAT(second.output(), Not(HasSubstr("Server listening")));
  EXPECT_THAT(second.output(), Not(HasSubstr("failed to bind")));
  // The running copy opened the page again, exactly as at its own start.
  ASSERT_TRUE(wait_until([&] { return recorded_runs(chrome_record()).size() == 2; }, 10s)) << first.output();
  EXPECT_THAT(recorded_runs(chrome_record()), ElementsAre(chrome_args(), chrome_args()));
  EXPECT_EQ(updater_copies(), std::set<pid_t>{first.pid()});
  EXPECT_THAT(listening_addresses(first.pid()), ElementsAre("127.0.0.1:8085"));
  const HttpReply reply = http_post_json(8085, "/api/flash_device", R"({"ip":"127.0.0.1","endpoint":"/update"})");
  EXPECT_EQ(reply.body, R"({"message":"No firmware has been downloaded.","status":"error"})");

  // The menu entry's Quit, run as a desktop runs an action: its Exec, in the session.
  const std::string entry = read_file(KALO_UPDATER_DESKTOP_ENTRY);
  EXPECT_EQ(desktop_entry_group(entry, "Desktop Entry")["Actions"], "quit;");
  auto action = desktop_entry_group(entry, "Desktop Action quit");
  EXPECT_EQ(action["Name"], "Quit");
  ASSERT_EQ(action["Exec"].find_first_of("%\"'\\"), std::string::npos) << action["Exec"];
  const CommandRun quit = run_command(exec_words(action["Exec"]), true);
  EXPECT_EQ(quit.status, 0) << quit.output;
  EXPECT_EQ(first.wait_exit(kStartLimit), 0) << first.output();
  EXPECT_FALSE(port_accepts("127.0.0.1", 8085));
  EXPECT_EQ(recorded_runs(chrome_record()).size(), 2u);
}

TEST_F(SingleCopy, WithoutASessionBusEveryStartRunsOnItsOwn) {
  // A bus address where no bus listens: the session has none.
  const std::map<std::string, std::string> no_bus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
  Child first(program(no_bus));
  ASSERT_TRUE(first.wait_for_line("Server listening on http://", kStartLimit)) << first.output();
  Child second(program(no_bus));
  // The second copy tries the port the first holds, as every copy did before.
  const auto failed = second.wait_for_line("fatal error in thread ", kStartLimit);
  ASSERT_TRUE(failed) << second.output();
  EXPECT_THAT(*failed, HasSubstr(": failed to bind 127.0.0.1:8085: "));
  ASSERT_TRUE(wait_until([&] { return recorded_runs(chrome_record()).size() == 2; }, 10s));
  EXPECT_TRUE(first.alive());
  EXPECT_TRUE(second.alive());
  EXPECT_EQ(updater_copies(), (std::set<pid_t>{first.pid(), second.pid()}));
}

}  // namespace
}  // namespace kalo::test
