// The tray: a status icon with a menu of icon items. Items are shared handles: the
// menu, the program and its tasks may each hold one, and an item's text and icon
// may be changed from any thread (the change is carried out on the main thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalo/shell/image.hpp"
#include "kalo/support/result.hpp"

namespace kalo::shell {

class App;

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  // Any thread. Off the main thread the change is handed to the main thread and
  // the call waits for its answer; it fails at once (never waits) when the event
  // loop is not running, or no longer runs.
  virtual Status set_text(std::string text) = 0;
  virtual Status set_icon(Image icon) = 0;
};
using MenuItemHandle = std::shared_ptr<MenuItem>;

class Menu {
 public:
  virtual ~Menu() = default;
  // Main thread.
  virtual Status append(MenuItemHandle item) = 0;
};
using MenuHandle = std::shared_ptr<Menu>;

struct IconMenuItemOptions {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<Image> icon;
  std::optional<std::string> accelerator;  // none: no keyboard shortcut
};

// Called on the main thread with the id of the clicked item.
using MenuEventHandler = std::function<void(App&, std::string_view item_id)>;

struct TrayIconOptions {
  std::string id;
  Image icon;
  // Drawn from the alpha channel in the panel's own colour where the platform
  // can; carried and without effect elsewhere.
  bool icon_as_template = false;
  MenuHandle menu;
  bool show_menu_on_left_click = true;
  MenuEventHandler on_menu_event;
};

// Main thread, while the shell runs (for example in the setup hook).
Result<MenuItemHandle> create_icon_menu_item(App& app, IconMenuItemOptions options);
Result<MenuHandle> create_menu(App& app);
// The shell keeps the icon until the process ends.
Status build_tray_icon(App& app, TrayIconOptions options);

}  // namespace kalo::shell
