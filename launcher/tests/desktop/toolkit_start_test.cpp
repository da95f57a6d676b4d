// GTK is set up before kalo-launcher starts any thread (the start of the
// configured program leaves one behind): GLib's warning that the environment was
// changed after threads were created does not appear, also when every GLib debug
// record is shown and the desktop handed over a start-up id, as a menu start does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "kalo/test/tray_host.hpp"
#include "kalo/test/desktop.hpp"
#include "kalo/support/json.hpp"

namespace kalo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ToolkitStart, TheEnvironmentIsNotChangedAfterThreadsStart) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  TempDir dir;
  // The configured program: a uniquely named script that records its process id, then waits.
  const auto program = dir / "bin/kalo-toolkit-start-program";
  const auto pid_file = dir / "program.pid";
  write_file(program, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n", true);
  write_file(dir / "appsettings.json", "{\"url\":\"http://127.0.0.1:9/\",\"exename\":" + json::quote(program.string()) +
                                           ",\"update_url\":\"http://127.0.0.1:9/feed\"}");
  const std::string command = "cd '" + dir.path().string() + "' && exec '" KALO_LAUNCHER_PROGRAM "'";
  Child launcher(ChildOptions{{"/bin/sh", "-c", command},
                              {{"TMPDIR", dir.path().string()},
                               {"G_MESSAGES_DEBUG", "all"},
                               {"DESKTOP_STARTUP_ID", "kalo-test_TIME0"}},
                              false,
                              false});
  auto item = (*host)->wait_for_item(launcher.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << launcher.output();
  ASSERT_TRUE(launcher.wait_for_line("✅ Tray icon built successfully.", 10s)) << launcher.output();
  // The system's quit ends it, so everything it wrote is read.
  ::kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.wait_exit(30s), 0);
  while (launcher.read_line(1s)) {
  }
  EXPECT_THAT(launcher.output(), Not(HasSubstr("not thread-safe")));
  // Its own lines come in their order: the first of them is still the first.
  EXPECT_THAT(launcher.output(), HasSubstr("🚀 Application starting...\n🎣 Initializing update framework hooks..."));
  // The configured program outlives a system quit of the launcher.
  ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }, 10s));
  ::kill(std::atoi(read_file(pid_file).c_str()), SIGKILL);
}

}  // namespace
}  // namespace kalo::test
