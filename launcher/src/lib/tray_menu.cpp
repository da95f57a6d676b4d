/*
 * Builds the tray and answers its menu. setup_launcher decodes the built-in icons and creates a
 * four-item menu. It then starts the network-status check and, unless create_system_tray is false,
 * builds the tray icon whose click handler is on_tray_menu_event. Last, it posts the start-up
 * update check. The network item's handle and the connect and disconnect icons are shared by the
 * status check, the toggle and the click context, so each of them can change the same item's label
 * or icon.
 */
#include "tray_menu.hpp"

#include <utility>

#include "browser_url.hpp"
#include "icons.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "network.hpp"
#include "processes.hpp"
#include "update_check.hpp"

namespace kalo::launcher {
namespace {

// A failed decode of a built-in image is a defect of the build itself.
shell::Image decode_or_die(std::span<const std::uint8_t> png, std::string_view what) {
  auto image = shell::decode_png(png);
  // Any decode failure ends the process, because the image bytes are built into the program.
  if (!image) shell::fatal_error("failed to load " + std::string(what) + ": " + image.error());
  return std::move(image.value());
}

MenuIcons decode_menu_icons() {
  MenuIcons icons;
  icons.launch = decode_or_die(LAUNCH_ICON_PNG, "launch icon");
  icons.update = decode_or_die(UPDATE_ICON_PNG, "update icon");
  icons.connect = decode_or_die(CONNECT_ICON_PNG, "connect icon");
  icons.disconnect = decode_or_die(DISCONNECT_ICON_PNG, "disconnect icon");
  icons.quit = decode_or_die(QUIT_ICON_PNG, "quit icon");
  return icons;
}

Result<shell::MenuItemHandle> icon_item(shell::App& app, std::string_view id, std::string_view text,
                                        const shell::Image& icon) {
  shell::IconMenuItemOptions options;
  options.id = std::string(id);
  options.text = std::string(text);
  options.enabled = true;
  options.icon = icon;
  return shell::create_icon_menu_item(app, std::move(options));
}

void launch_browser(shell::App& app, const TrayMenuContext& context) {
  console_line(std::string(LAUNCH_LINE) + context.url);
  // An existing browser window is reused: it navigates by script, then shows and takes focus, and
  // any failures are ignored.
  if (auto window = app.window(BROWSER_WINDOW_LABEL)) {
    (void)window->evaluate(navigation_script(context.url));
    (void)window->show();
    (void)window->focus();
    return;
  }
  // The URL is parsed only when a new window is needed; a bad URL leaves only a console error
  // line.
  auto parsed = parse_absolute_url(context.url);
  if (!parsed) {
    console_error_line(std::string(URL_PARSE_FAILED_LINE) + context.url + "': " + parsed.error());
    return;
  }
  shell::WindowSettings settings;
  settings.label = std::string(BROWSER_WINDOW_LABEL);
  settings.url = std::move(parsed.value());
  settings.title = std::string(BROWSER_WINDOW_TITLE);
  settings.maximized = true;
  settings.decorations = true;
  settings.visible = true;
  settings.focus = true;
  // A failure leaves no window, so the next Launch tries again.
  (void)app.create_window(settings);
}

}  // namespace

Result<TrayMenu> build_tray_menu(shell::App& app, const MenuIcons& icons) {
  auto launch = icon_item(app, LAUNCH_ITEM_ID, LAUNCH_ITEM_TEXT, icons.launch);
  if (!launch) return fail(launch.error());
  auto update = icon_item(app, UPDATE_ITEM_ID, UPDATE_ITEM_TEXT, icons.update);
  if (!update) return fail(update.error());
  auto tailscale = icon_item(app, TAILSCALE_ITEM_ID, CONNECT_ITEM_TEXT, icons.connect);
  if (!tailscale) return fail(tailscale.error());
  auto quit = icon_item(app, QUIT_ITEM_ID, QUIT_ITEM_TEXT, icons.quit);
  if (!quit) return fail(quit.error());
  auto menu = shell::create_menu(app);
  if (!menu) return fail(menu.error());
  // Items are appended in this order, which is the order the menu shows them.
  for (const auto& item : {*launch, *update, *tailscale, *quit}) {
    if (auto appended = (*menu)->append(item); !appended) return fail(appended.error());
  }
  // The network item is returned alongside the menu so its text and icon can be changed later.
  return TrayMenu{std::move(menu.value()), std::move(tailscale.value())};
}

Status build_tray_icon(shell::App& app, shell::MenuHandle menu, TrayMenuContext context) {
  shell::TrayIconOptions options;
  options.id = std::string(TRAY_ICON_ID);
  options.icon = decode_or_die(TRAY_ICON_PNG, "icon");
  options.icon_as_template = true;
  options.menu = std::move(menu);
  // The context is moved into the handler once, and every click gets a const reference to it.
  options.on_menu_event = [context = std::move(context)](shell::App& clicked_app, std::string_view id) {
    on_tray_menu_event(clicked_app, id, context);
  };
  return shell::build_tray_icon(app, std::move(options));
}

Status setup_launcher(shell::App& app, const AppSettings& settings) {
  console_line(SETUP_STARTED_LINE);
  const MenuIcons icons = decode_menu_icons();
  auto menu = build_tray_menu(app, icons);
  if (!menu) return fail(menu.error());

  const AppSettings handler_settings = settings;
  const AppSettings check_settings = settings;

  app.runtime().spawn(startup_network_status_check(menu->tailscale_item, icons.connect, icons.disconnect));

  // An absent create_system_tray counts as true.
  const bool tray_wanted = settings.create_system_tray.value_or(true);
  if (tray_wanted) {
    TrayMenuContext context{handler_settings.url,         handler_settings.exename, handler_settings.update_url,
                            handler_settings.process_name, icons.connect,            icons.disconnect,
                            menu->tailscale_item};
    if (auto built = build_tray_icon(app, menu->menu, std::move(context)); !built) return built;
    console_line(TRAY_BUILT_LINE);
  } else {
    console_line(TRAY_SKIPPED_LINE);
  }

  const bool no_tray = !tray_wanted;
  // The posted check reaches the app through this pointer rather than through a copy.
  shell::App* running = &app;
  // no_tray tells the check that no tray icon exists.
  app.runtime().post_blocking([running, update_url = check_settings.update_url, no_tray] {
    startup_update_check(*running, update_url, no_tray);
  });
  return success();
}

void on_tray_menu_event(shell::App& app, std::string_view item_id, const TrayMenuContext& context) {
  console_line(std::string(MENU_EVENT_LINE) + std::string(item_id));
  if (item_id == LAUNCH_ITEM_ID) {
    launch_browser(app, context);
  } else if (item_id == UPDATE_ITEM_ID) {
    console_line(UPDATE_LINE);
    shell::App* running = &app;
    app.runtime().post_blocking([running, update_url = context.update_url] {
      run_update_check(*running, update_url, false);
    });
  } else if (item_id == TAILSCALE_ITEM_ID) {
    // The toggle runs as a task on the runtime, so the click handler returns at once.
    app.runtime().spawn(toggle_network_connection(context.tailscale_item, context.connect_icon, context.disconnect_icon));
  } else if (item_id == QUIT_ITEM_ID) {
    console_line(QUIT_LINE);
    // The configured program is killed before exiting, so it does not keep running after the
    // launcher quits.
    kill_processes_by_name(context.exename, context.process_name);
    app.exit(0);
  }
}

}  // namespace kalo::launcher
