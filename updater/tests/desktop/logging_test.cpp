// The logging plug-in in the real program: where the log file lives, the form of
// its lines, and the restart of a file that grew past 40,000 bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
// g++ 12 with the sanitizers at -O2 reports a false "maybe uninitialized" inside
// std::regex's own automaton code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

using ::testing::HasSubstr;

const std::regex kLine(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]\[]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*$)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string utc_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

class LogFile : public ::testing::Test {
 protected:
  // Starts the program with XDG_DATA_HOME in the test folder, waits until the
  // shell's own record of window "main" is in the file, stops the program.
  std::string run_program_and_read_log() {
    Child updater(program_options((dir_ / "data").string()));
    EXPECT_TRUE(updater.wait_for_line("Server listening on http://", 30s)) << updater.output();
    EXPECT_TRUE(wait_for_window_record(log_path()));
    stdout_ = updater.output();
    return read_file(log_path());
  }

  // The program with its home, data, temporary folder and Chrome's (missing)
  // path in the test folder, and a recording xdg-open.
  ChildOptions program_options(std::string xdg_data_home) {
    write_recording_program(dir_ / "bin/xdg-open", dir_ / "xdg.args");
    ChildOptions options;
    options.argv = {KALO_UPDATER_PROGRAM};
    options.env = {{"PATH", stand_in_path(dir_ / "bin")},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_DATA_HOME", std::move(xdg_data_home)},
                   {"TMPDIR", dir_.path().string()},
                   {"KALO_TEST_CHROME_PATH", (dir_ / "no-chrome").string()}};
    return options;
  }

  static bool wait_for_window_record(const std::filesystem::path& log) {
    return wait_until([&] { return read_file(log).find("created window main") != std::string::npos; }, 10s);
  }

  std::filesystem::path log_path() const {
    return dir_.path() / "data/com.kalo.firmwareupdater/logs/KALO Firmware Updater.log";
  }

  TempDir dir_;
  std::string stdout_;
};

TEST_F(LogFile, RecordsGoToTheFileAndStandardOutputInOneForm) {
  const std::string log = run_program_and_read_log();
  const auto lines = lines_of(log);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_EQ(log.back(), '\n');
  EXPECT_THAT(log, HasSubstr("[kalo_shell::window][DEBUG] created window main on kalo://localhost/index.html\n"));
  EXPECT_THAT(lines.front(), ::testing::StartsWith("[" + utc_date_now() + "]"));
  EXPECT_THAT(stdout_, HasSubstr("[kalo_shell::window][DEBUG] created window main"));
}

TEST_F(LogFile, AFileOverFortyThousandBytesIsBegunAnew) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{39'999, true}, Case{40'000, true}, Case{40'001, false}}) {
    SCOPED_TRACE(c.size);
    std::string old(c.size, 'x');
    old.replace(0, 9, "OLD-LINES");
    old.back() = '\n';
    write_file(log_path(), old);
    const std::string log = run_program_and_read_log();
    if (c.kept) {
      EXPECT_TRUE(log.starts_with(old));
      EXPECT_GT(log.size(), old.size());
    } else {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("OLD-LINES")));
      EXPECT_LT(log.size(), c.size);
    }
  }
}

// Log-out, a closed terminal, Ctrl+C: the program ends through the shell's exit
// route with status 0, its last record in the file.
TEST_F(LogFile, AQuitSignalEndsTheProgramWithItsLogComplete) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    const std::string name = ::strsignal(signal);
    Child updater(program_options((dir_ / "data").string()));
    ASSERT_TRUE(updater.wait_for_line("Server listening on http://", 30s)) << updater.output();
    ASSERT_TRUE(wait_for_window_record(log_path()));
    ASSERT_EQ(::kill(updater.pid(), signal), 0);
    EXPECT_EQ(updater.wait_exit(15s), 0) << name << "\n" << updater.output();
    EXPECT_THAT(read_file(log_path()), HasSubstr("[kalo_shell::app][INFO] quitting: the system sent " + name + "\n"));
  }
}

TEST_F(LogFile, WithoutXdgDataHomeTheFolderIsUnderHome) {
  Child updater(program_options(""));
  ASSERT_TRUE(updater.wait_for_line("Server listening on http://", 30s)) << updater.output();
  const auto path = dir_.path() / "home/.local/share/com.kalo.firmwareupdater/logs/KALO Firmware Updater.log";
  EXPECT_TRUE(wait_for_window_record(path));
}

}  // namespace
}  // namespace kalo::test
