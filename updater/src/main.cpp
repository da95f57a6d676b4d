// kalo-firmware-updater: serves the firmware API and the web interface on
// 127.0.0.1:8085 and opens the interface in a browser.
#include <csignal>
#include <memory>

#include <unistd.h>

#include "app_state.hpp"
#include "browser.hpp"
#include "kalo/shell/runtime.hpp"
#include "server.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto state = std::make_shared<kalo::updater::AppState>();
  kalo::shell::Runtime runtime;
  runtime.spawn(kalo::updater::server::init_server(state, runtime));
  kalo::updater::open_browser(kalo::updater::platform_browser_launch());
  for (;;) ::pause();
}
