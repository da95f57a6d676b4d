// GTK is set up before kalo-firmware-updater starts any thread: GLib's warning
// that the environment was changed after threads were created appears neither on
// the console nor in the log file, also when every GLib debug record is shown and
// the desktop handed over a start-up id, as a menu start does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kThreadWarning = "not thread-safe";

TEST(ToolkitStart, TheEnvironmentIsNotChangedAfterThreadsStart) {
  TempDir dir;
  write_recording_program(dir / "bin/xdg-open", dir / "xdg-open.args");
  ChildOptions options;
  options.argv = {KALO_UPDATER_PROGRAM};
  options.env = {{"PATH", stand_in_path(dir / "bin")},
                 {"HOME", (dir / "home").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"TMPDIR", dir.path().string()},
                 {"KALO_TEST_CHROME_PATH", (dir / "no-chrome").string()},
                 {"G_MESSAGES_DEBUG", "all"},
                 {"DESKTOP_STARTUP_ID", "kalo-test_TIME0"}};
  Child updater(options);
  ASSERT_TRUE(updater.wait_for_line("Server listening on http://127.0.0.1:8085", 30s)) << updater.output();
  ASSERT_TRUE(wait_until([&] { return recorded_runs(dir / "xdg-open.args").size() == 1; }, 10s));
  // The system's quit ends it, so everything it wrote is read.
  ::kill(updater.pid(), SIGTERM);
  EXPECT_EQ(updater.wait_exit(30s), 0);
  while (updater.read_line(1s)) {
  }
  EXPECT_THAT(updater.output(), Not(HasSubstr(kThreadWarning)));
  const std::string log = read_file(dir / "data/com.kalo.firmwareupdater/logs/KALO Firmware Updater.log");
  EXPECT_THAT(log, HasSubstr("[kalo_shell::app][INFO] quitting: the system sent "));
  EXPECT_THAT(log, Not(HasSubstr(kThreadWarning)));
}

}  // namespace
}  // namespace kalo::test
