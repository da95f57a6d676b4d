// The login page goes to the desktop's handler for the URL's scheme. The
// desktop here is a folder of this test's own: before GIO first looks, the XDG
// folders point into it, where a fake browser is the handler for https, so
// nothing real is started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes.hpp"
#include "kalo/test/temp_dir.hpp"
#include "kalo/test/wait.hpp"
#include "tailscale/login.hpp"

namespace {

using namespace kalo::tailscale;
using namespace kalo::tailscale::test;
using namespace std::chrono_literals;

// The fake desktop, set up before main() and so before any GIO call.
const kalo::test::TempDir kDesktopDir("kalo-desktop");
const fs::path kDesktop = [] {
  const fs::path root = kDesktopDir.path();
  for (const char* folder : {"data/applications", "config", "system-data", "system-config", "home"})
    fs::create_directories(root / folder);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  // A browser that stays in the foreground for a while and then fails: the
  // opener neither waits for it nor looks at its status.
  write_program(root / "fake-browser", "printf '%s\\n' \"$1\" >> '" + (root / "browser.log").string() +
                                           "'\nsleep 3\nexit 1");
  std::ofstream(root / "data/applications/kalo-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << (root / "fake-browser").string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=kalo-fake-browser.desktop\n";
  return root;
}();

bool logged(const std::vector<std::string>& lines, std::chrono::milliseconds limit) {
  return kalo::test::wait_until([&] { return read_lines(kDesktop / "browser.log") == lines; }, limit, 20ms);
}

TEST(SchemeHandler, StartsTheHandlerWithTheUrlAndDoesNotWaitForIt) {
  const std::string url = "https://login.example.test/a/1f2e?x=1&y=$(touch pwned) z";
  const auto started = std::chrono::steady_clock::now();
  const auto opened = open_in_browser(open_with_scheme_handler, url);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(opened.ok()) << opened.error().alternate();
  EXPECT_LT(took, 2s) << "the opener waited for the browser";
  // One argument, as it is: no shell sees it.
  ASSERT_TRUE(logged({url}, 5s))
      << read_file(kDesktop / "browser.log");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(SchemeHandler, NoHandlerIsTheOpenersFailure) {
  const auto opened = open_in_browser(open_with_scheme_handler, "kalo-no-such-scheme://x/");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().alternate().rfind("Failed to open browser: ", 0), 0u) << opened.error().alternate();
  EXPECT_GT(opened.error().alternate().size(), std::string("Failed to open browser: ").size());
  const auto none = open_in_browser(BrowserOpener{}, "https://login.example.test/a/1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().alternate(), "Failed to open browser: no browser opener is set");
}

}  // namespace
