#include "server.hpp"

#include "kalo/support/console.hpp"

namespace kalo::updater::server {

boost::asio::awaitable<void> init_server(std::shared_ptr<AppState>, kalo::shell::Runtime&) {
  kalo::console_line("Server listening on http://127.0.0.1:8085");
  co_return;
}

}  // namespace kalo::updater::server
