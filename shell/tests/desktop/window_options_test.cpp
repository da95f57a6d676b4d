// Window settings as GTK applies them: a configured window created hidden, of
// fixed size and above others, and a window created at run time on a web address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

TEST(WindowOptions, HiddenFixedSizeWindowAndRunTimeWindowOnAWebAddress) {
  std::mutex mutex;
  std::vector<std::string> targets;
  LoopbackHttpServer server([&](const Request& request) {
    std::lock_guard lock(mutex);
    targets.push_back(request.target);
    return http_reply(200, "OK", "<!doctype html><title>page</title><p>hello</p>", "Content-Type: text/html\r\n");
  });
  Child harness(ChildOptions{{KALO_SHELL_HARNESS, "windows", server.url("/start?q=1")}, {}, false, false});

  EXPECT_TRUE(harness.wait_for_line("MAIN visible-at-start=0", 30s)) << harness.output();
  auto main_window = harness.wait_for_line("MAIN title=", 20s);
  ASSERT_TRUE(main_window) << harness.output();
  // Shown, it keeps its configured size although it cannot be resized.
  EXPECT_THAT(*main_window, testing::HasSubstr("title=KALO Platform Updater size=500x550 visible=1 resizable=0"));
  EXPECT_THAT(*main_window, testing::HasSubstr("_NET_WM_STATE_ABOVE"));

  auto browser = harness.wait_for_line("BROWSER", 20s);
  ASSERT_TRUE(browser) << harness.output();
  EXPECT_THAT(*browser, testing::HasSubstr("title=KALO "));
  EXPECT_THAT(*browser, testing::HasSubstr("visible=1 resizable=1 decorated=1"));
  EXPECT_THAT(*browser, testing::HasSubstr("_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_THAT(*browser, testing::HasSubstr("_NET_WM_STATE_MAXIMIZED_HORZ"));
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(targets.begin(), targets.end(), "/start?q=1") != targets.end();
      },
      20s));
}

}  // namespace
}  // namespace kalo::test
