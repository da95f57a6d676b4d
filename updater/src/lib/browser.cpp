#include "browser.hpp"

#include <sys/stat.h>

#include "kalo/support/process.hpp"

namespace kalo::updater {
namespace {

constexpr const char* kInterfaceUrl = "http://localhost:8085";

}  // namespace

BrowserLaunch platform_browser_launch() {
#if defined(__APPLE__)
  return {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
          {std::string("--app=") + kInterfaceUrl},
          "open",
          {kInterfaceUrl}};
#else
  // Chrome on Linux keeps Web Bluetooth behind this flag, and the page needs it.
  // Debian's `open` is another program entirely; xdg-open is the desktop's opener.
  return {"/opt/google/chrome/google-chrome",
          {std::string("--app=") + kInterfaceUrl, "--enable-experimental-web-platform-features"},
          "xdg-open",
          {kInterfaceUrl}};
#endif
}

void open_browser(const BrowserLaunch& launch) {
  struct stat status {};
  // Anything at Chrome's path counts; a failed start does not fall back.
  if (::stat(launch.chrome_path.c_str(), &status) == 0) {
    (void)kalo::spawn_detached(launch.chrome_path, launch.chrome_args);
  } else {
    (void)kalo::spawn_detached(launch.opener, launch.opener_args);
  }
}

}  // namespace kalo::updater
