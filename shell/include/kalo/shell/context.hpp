// The one value a program's shell is started with: configuration, page files, icons,
// package information and window permissions, all settled when the program is built.
// Plain data; the GTK backend reads it and nothing writes it once the shell owns it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/shell/asset_table.hpp"
#include "kalo/shell/permissions.hpp"
#include "kalo/shell/semver.hpp"

namespace kalo::shell {

// Pixels, `width` x `height`, 4 bytes each (R, G, B, A), rows from the top; the bytes
// live in the program's read-only data.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct RgbaColor {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

enum class TitleBarStyle { visible, transparent, overlay };
enum class ScrollBarStyle { standard, fluent_overlay };
enum class WindowTheme { light, dark };
enum class BackgroundThrottling { disabled, suspend, throttle };

// One window the shell creates at start. Defaults are the shell's defaults for a window.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a path within page_files, or an absolute URL (external content)
  std::string title = "Kalo";
  double width = 800;
  double height = 600;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<LogicalSize> prevent_overflow;  // margin kept to the screen edge
  std::optional<LogicalPosition> traffic_light_position;
  std::optional<WindowTheme> theme;
  std::optional<RgbaColor> background_color;
  std::optional<bool> devtools;
  std::optional<BackgroundThrottling> background_throttling;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> window_effects;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;      // built program
  std::optional<std::string> dev_content_security_policy;  // development
  std::vector<std::string> capabilities;                   // written into the configuration itself
  bool asset_protocol_enabled = false;                     // pages reading local files through the shell
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
};

struct TrayIconSettings {
  std::string icon_path;
  std::optional<IconImage> icon;
  bool icon_as_template = false;
  bool show_menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
};

struct MacOsDiskImageSettings {
  LogicalSize window_size{660, 400};
  LogicalPosition app_position{180, 170};
  LogicalPosition applications_folder_position{480, 170};
};

// Carried for packaging on macOS; the Linux build never reads it at run time.
struct MacOsBundleSettings {
  std::string minimum_system_version = "10.13";
  MacOsDiskImageSettings disk_image;
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> targets;  // empty: every target of the platform
  std::vector<std::string> icons;    // paths relative to the configuration
  MacOsBundleSettings macos;
};

struct ShellConfiguration {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool global_script_interface = false;
  std::optional<TrayIconSettings> tray_icon;
  bool macos_private_api = false;
  bool enable_window_menu = false;
  std::optional<std::string> dev_server_url;  // checked as an absolute URL when the context is built
  std::optional<std::string> page_folder;     // build only
  BundleSettings bundle;
  std::map<std::string, std::string> plugin_settings;  // plug-in name -> its JSON settings text
};

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view program_name;
};

struct ApplicationContext {
  ShellConfiguration configuration;
  ShellAssetTable page_files;
  std::optional<IconImage> window_icon;
  std::optional<std::span<const std::uint8_t>> app_icon;  // encoded image file
  PackageInformation package;
  PermissionAuthority permissions;
  std::optional<std::vector<std::string>> page_scripts;  // only with global_script_interface
};

// Checks that `text` is an absolute URL with a scheme and, for http(s), a host.
Status check_absolute_url(std::string_view text);

}  // namespace kalo::shell
