// Opens the web interface outside the program: Google Chrome in app mode when
// it is installed, otherwise (on Linux) another browser of the same family
// found on PATH, started the same way, otherwise the desktop's default browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalo::updater {

struct BrowserLaunch {
  std::string chrome_path;                 // started when anything exists there
  std::vector<std::string> chrome_args;    // its arguments, also those of a browser found on PATH
  std::vector<std::string> path_browsers;  // looked for in this order on search_path
  std::string search_path;                 // a PATH value: folders split by ':'
  std::string opener;                      // otherwise this command, from the process's PATH
  std::vector<std::string> opener_args;    // with these arguments
};

// The values of this platform; search_path is the process's PATH.
BrowserLaunch platform_browser_launch();

// The first of names that is an executable file in a folder of search_path,
// as a full path. Empty entries of search_path are skipped.
std::optional<std::string> find_on_path(const std::vector<std::string>& names, const std::string& search_path);

// Starts one program, waits for it not and ignores whether it started: a
// failed start falls back to nothing else.
void open_browser(const BrowserLaunch& launch);

}  // namespace kalo::updater
