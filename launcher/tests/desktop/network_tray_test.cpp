// The real kalo-launcher under a virtual display with a StatusNotifier host and a
// fake network client: the tray item shows the client's state at start, and a
// click leaves the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kalo/test/tray_host.hpp"
#include "kalo/test/desktop.hpp"
#include "kalo/support/json.hpp"

namespace kalo::test {
namespace {

using ::testing::HasSubstr;

// Reads the menu afresh on each call and returns the label at `index`, or nullopt when the read
// fails or the menu is too short, so a poll inside wait_until treats either case as "not yet".
std::optional<std::string> entry_label(TrayHost& host, const TrayItem& item, std::size_t index) {
  auto menu = host.menu_layout(item);
  if (!menu.ok() || menu->size() <= index) return std::nullopt;
  return menu->at(index).label;
}

TEST(LauncherNetworkItem, ShowsTheClientsStateAndAClickLeaves) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();

  // The client reports Running until it is logged out.
  TempDir fakes;
  // The fake client is a shell script: it appends each call's arguments to calls.log, answers
  // `status` with a JSON BackendState, and on `logout` creates the marker file that turns every
  // later status answer from Running into NeedsLogin.
  const auto cli = fakes / "tailscale";
  const auto log = fakes / "calls.log";
  const auto logged_out = fakes / "logged-out";
  write_file(cli,
             "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n"
             "case \"$1\" in\n"
             "  status) if [ -f '" + logged_out.string() + "' ]; then state=NeedsLogin; else state=Running; fi\n"
             "          echo \"{\\\"BackendState\\\":\\\"$state\\\"}\" ;;\n"
             "  logout) touch '" + logged_out.string() + "' ;;\n"
             "esac\n",
             true);

  TempDir folder;
  write_file(folder / "appsettings.json",
             "{\"url\":\"http://127.0.0.1:9/\",\"exename\":\"kalo-no-such-program-net\","
             "\"update_url\":\"http://127.0.0.1:9/feed\"}");
  const std::string command = "cd '" + folder.path().string() + "' && exec '" KALO_LAUNCHER_PROGRAM "'";
  // The fake script's path reaches the launcher through KALO_TEST_TAILSCALE_CLI.
  Child program(ChildOptions{{"/bin/sh", "-c", command}, {{"KALO_TEST_TAILSCALE_CLI", cli.string()}}, false, false});

  auto item = (*host)->wait_for_item(program.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << program.output();
  // The log line shows that a status read saw Running. The label is still polled, because the test
  // does not assume the menu already shows it when that line appears.
  ASSERT_TRUE(program.wait_for_line("📡 Tailscale connected: true", 15s)) << program.output();
  // Entry 2 is the network entry, labelled "Disconnect from KALO" while the client reports
  // Running.
  ASSERT_TRUE(wait_until([&] { return entry_label(**host, *item, 2) == "Disconnect from KALO"; }, 10s))
      << program.output();

  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  // The click should call the fake with `logout`. Status answers then become NeedsLogin, so the
  // label goes back to "Connect to KALO".
  ASSERT_TRUE((*host)->click(*item, menu->at(2).id).ok());
  ASSERT_TRUE(program.wait_for_line("✅ Disconnected.", 15s)) << program.output();
  ASSERT_TRUE(wait_until([&] { return entry_label(**host, *item, 2) == "Connect to KALO"; }, 10s))
      << program.output();
  EXPECT_THAT(program.output(), HasSubstr("🔌 Disconnecting from KALO Network...\n"));
  // calls.log shows that the logout went to the configured CLI.
  EXPECT_THAT(read_file(log), HasSubstr("logout\n"));

  menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  // Entry 3 is Quit, and the launcher must then exit with status 0.
  ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

}  // namespace
}  // namespace kalo::test
