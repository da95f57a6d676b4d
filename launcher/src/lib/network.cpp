#include "network.hpp"

namespace kalo::launcher {

// Stand-ins until the network client lands: they leave the item as it is.
boost::asio::awaitable<void> startup_network_status_check(shell::MenuItemHandle, shell::Image, shell::Image) {
  co_return;
}

boost::asio::awaitable<void> toggle_network_connection(shell::MenuItemHandle, shell::Image, shell::Image) {
  co_return;
}

}  // namespace kalo::launcher
