// The two network tasks behind the tray item `tailscale`: the status check at
// start and the join-or-leave toggle of every click. Both run on the shell's
// asynchronous run time and change the item's text and icon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kalo/shell/image.hpp"
#include "kalo/shell/tray.hpp"

namespace kalo::launcher {

boost::asio::awaitable<void> startup_network_status_check(shell::MenuItemHandle item, shell::Image connect_icon,
                                                          shell::Image disconnect_icon);
boost::asio::awaitable<void> toggle_network_connection(shell::MenuItemHandle item, shell::Image connect_icon,
                                                       shell::Image disconnect_icon);

}  // namespace kalo::launcher
