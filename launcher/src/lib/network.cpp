/*
 * Runs the two network tasks of the tray item against the Tailscale command-line client: a status
 * check at start, and a join-or-leave toggle on each click. Each public task reads the platform's
 * client settings and awaits its run_ counterpart, which does the work with those settings. The
 * run_ functions ask the client for the current status, log each step to the console, and on
 * success call show_look to set the item's text and hand it one of the two icons by move. Any
 * error is logged and ends the task, leaving the item's look unchanged.
 */
#include "network.hpp"

#include <string>
#include <utility>

#include "kalo/support/console.hpp"
#include "tailscale/login.hpp"
#include "tailscale/status.hpp"

namespace kalo::launcher {
namespace {

// Text first, then icon; a failure of either (the shell shutting down, say)
// changes nothing else.
void show_look(shell::MenuItem& item, bool connected, shell::Image& connect_icon, shell::Image& disconnect_icon) {
  (void)item.set_text(connected ? DISCONNECT_TEXT : CONNECT_TEXT);
  (void)item.set_icon(std::move(connected ? disconnect_icon : connect_icon));
}

}  // namespace

boost::asio::awaitable<void> run_startup_network_status_check(tailscale::ClientSettings settings,
                                                              shell::MenuItemHandle item, shell::Image connect_icon,
                                                              shell::Image disconnect_icon) {
  console_line("📡 Checking Tailscale status on startup...");
  // The Result's error means the check itself failed, and its value is the connection state.
  const auto connected = tailscale::check_tailscale_status(settings.cli);
  if (!connected) {
    console_error_line("❌ Failed to check Tailscale status on startup: " + connected.error().alternate());
    co_return;
  }
  console_line(std::string("📡 Tailscale connected: ") + (*connected ? "true" : "false"));
  show_look(*item, *connected, connect_icon, disconnect_icon);
}

boost::asio::awaitable<void> run_toggle_network_connection(tailscale::ClientSettings settings,
                                                           shell::MenuItemHandle item, shell::Image connect_icon,
                                                           shell::Image disconnect_icon) {
  // The click decides by what the client says now, never by the item's text;
  // a check that fails counts as not connected.
  const auto status = tailscale::check_tailscale_status(settings.cli);
  // Only a successful check that reports connected leads to leaving. An error or a false result
  // both take the join path.
  if (status && *status) {
    console_line("🔌 Disconnecting from KALO Network...");
    if (auto left = tailscale::leave_network(settings.cli); !left) {
      console_error_line("❌ Failed to disconnect: " + left.error().alternate());
      co_return;
    }
    console_line("✅ Disconnected.");
    show_look(*item, false, connect_icon, disconnect_icon);
    co_return;
  }

  console_line("🔗 Join KALO Network requested.");
  // The only step that suspends, so the run time can serve other work while the join goes on.
  auto joined = co_await tailscale::join_network(settings);
  if (!joined) {
    console_error_line("❌ Tailscale setup error: " + joined.error().alternate());
    co_return;
  }
  console_line("✅ Tailscale setup complete!");
  // The item takes the disconnect look only when a fresh check confirms the connection. A failed
  // or false re-check leaves the item as it was, even after a successful join.
  const auto after = tailscale::check_tailscale_status(settings.cli);
  if (after && *after) show_look(*item, true, connect_icon, disconnect_icon);
}

// Uses the platform's client settings. run_startup_network_status_check takes the settings as an
// argument instead.
boost::asio::awaitable<void> startup_network_status_check(shell::MenuItemHandle item, shell::Image connect_icon,
                                                          shell::Image disconnect_icon) {
  co_await run_startup_network_status_check(tailscale::platform_client_settings(), std::move(item),
                                            std::move(connect_icon), std::move(disconnect_icon));
}

// Uses the platform's client settings. run_toggle_network_connection takes the settings as an
// argument instead.
boost::asio::awaitable<void> toggle_network_connection(shell::MenuItemHandle item, shell::Image connect_icon,
                                                       shell::Image disconnect_icon) {
  co_await run_toggle_network_connection(tailscale::platform_client_settings(), std::move(item),
                                         std::move(connect_icon), std::move(disconnect_icon));
}

}  // namespace kalo::launcher
