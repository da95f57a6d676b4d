// The two network tasks behind the tray item `tailscale`: the status check at
// start and the join-or-leave toggle of every click. Both run on the shell's
// asynchronous run time and change the item's text and icon.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kalo/shell/image.hpp"
#include "kalo/shell/tray.hpp"
#include "tailscale/settings.hpp"

namespace kalo::launcher {

inline constexpr const char* CONNECT_TEXT = "Connect to KALO";
inline constexpr const char* DISCONNECT_TEXT = "Disconnect from KALO";

boost::asio::awaitable<void> startup_network_status_check(shell::MenuItemHandle item, shell::Image connect_icon,
                                                          shell::Image disconnect_icon);
boost::asio::awaitable<void> toggle_network_connection(shell::MenuItemHandle item, shell::Image connect_icon,
                                                       shell::Image disconnect_icon);

// The same tasks with the client's settings given.
boost::asio::awaitable<void> run_startup_network_status_check(tailscale::ClientSettings settings,
                                                              shell::MenuItemHandle item, shell::Image connect_icon,
                                                              shell::Image disconnect_icon);
boost::asio::awaitable<void> run_toggle_network_connection(tailscale::ClientSettings settings,
                                                           shell::MenuItemHandle item, shell::Image connect_icon,
                                                           shell::Image disconnect_icon);

}  // namespace kalo::launcher
