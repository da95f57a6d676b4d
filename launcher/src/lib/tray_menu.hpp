// The launcher's face in the panel: the setup hook that decodes the images,
// builds the four-item menu and the tray icon `tray` and starts the start-up
// network and update checks; and the menu's actions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kalo/shell/app.hpp"
#include "kalo/shell/image.hpp"
#include "kalo/shell/tray.hpp"
#include "settings.hpp"

namespace kalo::launcher {

inline constexpr std::string_view TRAY_ICON_ID = "tray";
inline constexpr std::string_view LAUNCH_ITEM_ID = "launch";
inline constexpr std::string_view UPDATE_ITEM_ID = "update";
inline constexpr std::string_view TAILSCALE_ITEM_ID = "tailscale";
inline constexpr std::string_view QUIT_ITEM_ID = "quit";
inline constexpr std::string_view LAUNCH_ITEM_TEXT = "Launch";
inline constexpr std::string_view UPDATE_ITEM_TEXT = "Update";
inline constexpr std::string_view CONNECT_ITEM_TEXT = "Connect to KALO";
inline constexpr std::string_view QUIT_ITEM_TEXT = "Quit";

inline constexpr std::string_view SETUP_STARTED_LINE = "🏗️ Shell setup hook started.";
inline constexpr std::string_view TRAY_BUILT_LINE = "✅ Tray icon built successfully.";
inline constexpr std::string_view TRAY_SKIPPED_LINE = "⚠️ System tray creation skipped based on configuration.";

inline constexpr std::string_view BROWSER_WINDOW_LABEL = "browser";
inline constexpr std::string_view BROWSER_WINDOW_TITLE = "KALO";
inline constexpr std::string_view MENU_EVENT_LINE = "🖱️ Tray menu event received: ";
inline constexpr std::string_view LAUNCH_LINE = "🚀 Launch requested. Opening URL: ";
inline constexpr std::string_view URL_PARSE_FAILED_LINE = "❌ Failed to parse URL '";
inline constexpr std::string_view UPDATE_LINE = "🔄 Update requested.";
inline constexpr std::string_view QUIT_LINE = "🛑 Quit requested. Killing process and exiting.";

// What the menu-event handler keeps for the life of the tray icon.
struct TrayMenuContext {
  std::string url;
  std::string exename;
  std::string update_url;
  std::optional<std::string> process_name;
  shell::Image connect_icon;
  shell::Image disconnect_icon;
  shell::MenuItemHandle tailscale_item;
};

// The decoded menu images.
struct MenuIcons {
  shell::Image launch, update, connect, disconnect, quit;
};

struct TrayMenu {
  shell::MenuHandle menu;
  shell::MenuItemHandle tailscale_item;
};

// The setup hook (main thread, once the event loop runs).
Status setup_launcher(shell::App& app, const AppSettings& settings);

// The four items `launch`, `update`, `tailscale`, `quit`, in this order, in one menu.
Result<TrayMenu> build_tray_menu(shell::App& app, const MenuIcons& icons);

// The tray icon `tray` with the menu and `on_tray_menu_event` owning `context`.
Status build_tray_icon(shell::App& app, shell::MenuHandle menu, TrayMenuContext context);

// One click on a menu item (main thread).
void on_tray_menu_event(shell::App& app, std::string_view item_id, const TrayMenuContext& context);

}  // namespace kalo::launcher
