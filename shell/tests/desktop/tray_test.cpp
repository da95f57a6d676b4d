// The tray as a StatusNotifier host sees it: the menu over dbusmenu, clicks that
// reach the handler on the main thread, changes from a worker thread, and a start
// with no host at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "kalo/test/desktop.hpp"
#include "kalo/test/temp_dir.hpp"
#include "kalo/test/tray_host.hpp"
#include "kalo/test/x11_windows.hpp"

namespace kalo::test {
namespace {

Child start_harness() { return Child(ChildOptions{{KALO_SHELL_HARNESS, "tray"}, {}, false, false}); }

std::vector<std::string> labels(const std::vector<TrayMenuEntry>& entries) {
  std::vector<std::string> all;
  for (const auto& e : entries) all.push_back(e.label);
  return all;
}

TEST(Tray, MenuClicksAndChangesFromAWorkerThread) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  Child harness = start_harness();
  ASSERT_TRUE(harness.wait_for_line("READY", 30s)) << harness.output();
  auto item = (*host)->wait_for_item(harness.pid(), 20s);
  ASSERT_TRUE(item.ok()) << item.error() << "\n" << harness.output();

  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  EXPECT_THAT(labels(*menu), testing::ElementsAre("Launch", "Update", "Connect_to KALO", "Quit"));
  for (const auto& entry : *menu) {
    SCOPED_TRACE(entry.label);
    EXPECT_TRUE(entry.has_icon);
    EXPECT_TRUE(entry.enabled);
    EXPECT_TRUE(entry.visible);
    EXPECT_EQ(entry.type, "");  // no separators
  }
  const std::vector<unsigned char> first_icon = menu->at(2).icon_data;

  auto clicked = (*host)->click(*item, menu->at(1).id);
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_TRUE(harness.wait_for_line("EVENT update main=1", 10s)) << harness.output();

  clicked = (*host)->click(*item, menu->at(2).id);
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_TRUE(harness.wait_for_line("EVENT change main=1", 10s)) << harness.output();
  EXPECT_TRUE(harness.wait_for_line("CHANGED ok ok", 10s)) << harness.output();
  std::vector<TrayMenuEntry> changed;
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = (*host)->menu_layout(*item);
        if (now.ok()) changed = *now;
        return now.ok() && changed.size() == 4 && changed[2].label == "Disconnect from KALO" &&
               changed[2].icon_data != first_icon;
      },
      5s))
      << (changed.size() > 2 ? changed[2].label : "no layout");
  EXPECT_TRUE(changed[2].has_icon);
  EXPECT_EQ(changed[2].id, menu->at(2).id);

  clicked = (*host)->click(*item, menu->at(3).id);
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  EXPECT_TRUE(harness.wait_for_line("EVENT quit main=1", 10s)) << harness.output();
  EXPECT_EQ(harness.wait_exit(10s), 0);
}

// A host that starts after the program, or starts again, has the item (with its
// menu) listed without the program doing anything.
TEST(Tray, ItemReachesHostsThatStartLaterOrAgain) {
  ASSERT_FALSE(watcher_running());
  Child harness = start_harness();
  ASSERT_TRUE(harness.wait_for_line("READY", 30s)) << harness.output();
  std::this_thread::sleep_for(500ms);  // the indicator has settled with no watcher

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("host " + std::to_string(round));
    auto host = TrayHost::start();
    ASSERT_TRUE(host.ok()) << host.error();
    auto item = (*host)->wait_for_item(harness.pid(), 20s);
    ASSERT_TRUE(item.ok()) << item.error() << "\n" << harness.output();
    auto menu = (*host)->menu_layout(*item);
    ASSERT_TRUE(menu.ok()) << menu.error();
    EXPECT_THAT(labels(*menu), testing::ElementsAre("Launch", "Update", "Connect_to KALO", "Quit"));
    if (round == 2) {
      ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
      EXPECT_TRUE(harness.wait_for_line("EVENT quit main=1", 10s)) << harness.output();
      EXPECT_EQ(harness.wait_exit(10s), 0);
    }
    host->reset();  // ends the host
    ASSERT_TRUE(wait_until([] { return !watcher_running(); }, 10s));
  }
}

TEST(Tray, StartsWithNoHostRunning) {
  ASSERT_FALSE(watcher_running());
  Child harness = start_harness();
  ASSERT_TRUE(harness.wait_for_line("READY", 30s)) << harness.output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(harness.alive()) << harness.output();
}

// With no host the tray falls back to a status icon. A read past the end of a
// list there goes unseen in most runs and ends the program in a few (when only
// zeros follow, up to an unmapped page), so the start runs under memcheck, which
// sees every such read.
TEST(Tray, TheFallbackIconWithNoHostReadsNoMemoryPastWhatWasAllocated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memcheck cannot run a program built with AddressSanitizer";
#endif
  ASSERT_FALSE(watcher_running());
  TempDir dir("kalo-tray-memcheck");
  const auto log = dir / "memcheck.log";
  Child harness(ChildOptions{{"/usr/bin/valgrind", "--undef-value-errors=no", "--error-exitcode=97",
                              std::string("--suppressions=") + KALO_MEMCHECK_SUPPRESSIONS, "--log-file=" + log.string(), KALO_SHELL_HARNESS, "tray"},
                             {},
                             false,
                             false});
  ASSERT_TRUE(harness.wait_for_line("READY", 120s)) << harness.output() << read_file(log);
  // The status icon's window is the fallback's last step; the SIGTERM that ends
  // the program is handled by its main loop after that.
  X11Windows windows;
  ASSERT_TRUE(windows.ok());
  ASSERT_TRUE(wait_until([&] { return windows.find(harness.pid(), "KaloShellHarness") != 0; }, 60s))
      << harness.output() << read_file(log);
  ::kill(harness.pid(), SIGTERM);
  EXPECT_EQ(harness.wait_exit(60s), 0) << read_file(log);
}

}  // namespace
}  // namespace kalo::test
