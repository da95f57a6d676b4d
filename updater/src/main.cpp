// kalo-firmware-updater: serves the firmware API and the web interface on
// 127.0.0.1:8085, hides its own window and opens the interface in a browser.
#include <cstdlib>
#include <utility>

#include "app.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/shell/toolkit.hpp"
#include "server.hpp"

// Before anything else, static constructors of the libraries included: a closed
// standard stream must not be handed out as the next file descriptor, and a write
// to a closed socket must fail instead of ending the process.
__attribute__((constructor(101))) static void prepare_process_first() { kalo::shell::prepare_process(); }

int main() {
  // GTK changes the environment as it starts: before any thread may read it.
  kalo::shell::prepare_toolkit();
  kalo::updater::server::raise_open_file_limit();
  kalo::updater::BrowserLaunch launch = kalo::updater::platform_browser_launch();
#if defined(KALO_UPDATER_TEST_HOOKS)
  // Builds made for tests let the desktop tests put Chrome in a folder of their own.
  if (const char* chrome = std::getenv("KALO_TEST_CHROME_PATH"); chrome != nullptr && *chrome != '\0') {
    launch.chrome_path = chrome;
  }
#endif
  kalo::updater::run(std::move(launch));
}
