#include "browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "kalo/support/process.hpp"

namespace kalo::updater {
namespace {

constexpr const char* kInterfaceUrl = "http://localhost:8085";

}  // namespace

BrowserLaunch platform_browser_launch() {
#if defined(__APPLE__)
  return {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
          {std::string("--app=") + kInterfaceUrl},
          {},
          {},
          "open",
          {kInterfaceUrl}};
#else
  // Chrome on Linux keeps Web Bluetooth behind this flag, and the page needs it.
  // A desktop's default browser gets no such switch, so the page could not
  // reach the glasses there: a browser of Chrome's family is looked for first
  // (Debian ships Chromium, not Chrome). Debian's `open` is another program
  // entirely; xdg-open is the desktop's opener.
  const char* path = std::getenv("PATH");
  return {"/opt/google/chrome/google-chrome",
          {std::string("--app=") + kInterfaceUrl, "--enable-experimental-web-platform-features"},
          {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge", "opera"},
          path != nullptr ? path : "",
          "xdg-open",
          {kInterfaceUrl}};
#endif
}

std::optional<std::string> find_on_path(const std::vector<std::string>& names, const std::string& search_path) {
  for (const std::string& name : names) {
    std::string_view rest = search_path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      // An empty entry would mean the working folder: no browser is taken from there.
      if (!folder.empty()) {
        std::string candidate(folder);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

void open_browser(const BrowserLaunch& launch) {
  struct stat status {};
  // Anything at Chrome's path counts; a failed start does not fall back.
  if (::stat(launch.chrome_path.c_str(), &status) == 0) {
    (void)kalo::spawn_detached(launch.chrome_path, launch.chrome_args);
  } else if (const auto found = find_on_path(launch.path_browsers, launch.search_path)) {
    (void)kalo::spawn_detached(*found, launch.chrome_args);
  } else {
    (void)kalo::spawn_detached(launch.opener, launch.opener_args);
  }
}

}  // namespace kalo::updater
