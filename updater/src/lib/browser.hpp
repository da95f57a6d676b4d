// Opens the web interface outside the program: Google Chrome in app mode when
// it is installed, otherwise the desktop's default browser.
#pragma once

#include <string>
#include <vector>

namespace kalo::updater {

struct BrowserLaunch {
  std::string chrome_path;                // started when anything exists there
  std::vector<std::string> chrome_args;   // its arguments
  std::string opener;                     // otherwise this command, from PATH
  std::vector<std::string> opener_args;   // with these arguments
};

// The values of this platform.
BrowserLaunch platform_browser_launch();

// Starts one of the two, waits for neither and ignores whether it started.
void open_browser(const BrowserLaunch& launch);

}  // namespace kalo::updater
