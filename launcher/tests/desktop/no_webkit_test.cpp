// The real kalo-launcher under a virtual display with a StatusNotifier host, on a
// system without WebKitGTK (its library files hidden in this test's own mount
// namespace): windows stay hidden with one ❌ line each on standard error, and
// the tray, the network item and the update check go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kalo/test/hidden_webkit.hpp"
#include "kalo/test/tray_host.hpp"
#include "kalo/test/desktop.hpp"
#include "kalo/test/x11_windows.hpp"

namespace kalo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::optional<std::string> entry_label(TrayHost& host, const TrayItem& item, std::size_t index) {
  auto menu = host.menu_layout(item);
  if (!menu.ok() || menu->size() <= index) return std::nullopt;
  return menu->at(index).label;
}

bool maps_webkit(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libwebkit2gtk") != std::string::npos || line.find("libjavascriptcoregtk") != std::string::npos)
      return true;
  }
  return false;
}

bool shown(X11Windows& display, pid_t pid, const std::string& title) {
  const unsigned long window = display.find(pid, title);
  return window != 0 && display.viewable(window);
}

TEST(LauncherWithoutWebKit, WindowsStayHiddenWhileTheTrayTheNetworkItemAndTheUpdateCheckGoOn) {
  TempDir scratch;
  if (const std::string hidden = hide_webkit_libraries(scratch.path()); !hidden.empty()) GTEST_SKIP() << hidden;
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();

  // A network client that reports Running until it is logged out.
  TempDir fakes;
  const auto cli = fakes / "tailscale";
  const auto logged_out = fakes / "logged-out";
  write_file(cli,
             "#!/bin/sh\ncase \"$1\" in\n"
             "  status) if [ -f '" + logged_out.string() + "' ]; then state=NeedsLogin; else state=Running; fi\n"
             "          echo \"{\\\"BackendState\\\":\\\"$state\\\"}\" ;;\n"
             "  logout) touch '" + logged_out.string() + "' ;;\n"
             "esac\n",
             true);
  TempDir folder;
  write_file(folder / "appsettings.json",
             "{\"url\":\"http://127.0.0.1:9/\",\"exename\":\"kalo-no-such-program-nowebkit\","
             "\"update_url\":\"http://127.0.0.1:9/feed\"}");
  const auto errors = folder / "stderr";
  const std::string command = "cd '" + folder.path().string() + "' && exec '" KALO_LAUNCHER_PROGRAM "' 2>'" +
                              errors.string() + "'";
  Child program(ChildOptions{{"/bin/sh", "-c", command}, {{"KALO_TEST_TAILSCALE_CLI", cli.string()}}, false, false});
  auto item = (*host)->wait_for_item(program.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << program.output();
  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_EQ(menu->size(), 4u);

  const std::string no_webkit = " is not shown: cannot load WebKitGTK 2.40 or newer: libwebkit2gtk-4.1.so.0: ";
  const std::string browser_line = "❌ Window \"browser\"" + no_webkit;
  const std::string main_line = "❌ Window \"main\"" + no_webkit;
  // Launch twice, then Update: the tray handles each click in turn, so once the
  // update window's line is in, both Launch clicks have been dealt with.
  for (int launch = 1; launch <= 2; ++launch) {
    ASSERT_TRUE((*host)->click(*item, menu->at(0).id).ok());
    ASSERT_TRUE(program.wait_for_line("🚀 Launch requested. Opening URL: http://127.0.0.1:9/", 10s))
        << program.output();
    ASSERT_TRUE(wait_until([&] { return read_file(errors).find(browser_line) != std::string::npos; }, 10s))
        << read_file(errors);
  }
  ASSERT_TRUE((*host)->click(*item, menu->at(1).id).ok());
  ASSERT_TRUE(program.wait_for_line("🔄 Update requested.", 10s)) << program.output();
  // The check goes on without its window, to its outcome: a launcher run from the
  // build tree is not installed, as the start-up check found too.
  const std::string not_installed = "⚠️  Failed to initialise the kalo update framework's UpdateManager. Error: "
                                    "The application is not installed: ";
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string text = read_file(errors);
        return count(text, not_installed) == 2 && text.find(main_line) != std::string::npos;
      },
      30s))
      << read_file(errors) << program.output();
  const std::string stderr_text = read_file(errors);
  EXPECT_EQ(count(stderr_text, browser_line), 1u) << stderr_text;
  EXPECT_EQ(count(stderr_text, main_line), 1u) << stderr_text;
  EXPECT_THAT(stderr_text, HasSubstr("No such file or directory\n"));
  EXPECT_THAT(program.output(), Not(HasSubstr(no_webkit)));  // standard error only

  X11Windows display;
  ASSERT_TRUE(display.ok());
  EXPECT_FALSE(shown(display, program.pid(), "KALO"));
  EXPECT_FALSE(shown(display, program.pid(), "KALO Platform Updater"));
  EXPECT_FALSE(maps_webkit(program.pid()));
  EXPECT_EQ(webkit_processes(program.pid()), 0);
  EXPECT_TRUE(program.alive());

  // The network item still follows the client and leaves the network on a click.
  ASSERT_TRUE(wait_until([&] { return entry_label(**host, *item, 2) == "Disconnect from KALO"; }, 15s))
      << program.output();
  ASSERT_TRUE((*host)->click(*item, menu->at(2).id).ok());
  ASSERT_TRUE(program.wait_for_line("✅ Disconnected.", 15s)) << program.output();

  ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output() << read_file(errors);
}

}  // namespace
}  // namespace kalo::test
