/*
 * The first test assembles the updater's context and checks the values it carries: the
 * configuration, its single window, the package data, the decoded window icon and the presence of
 * the index page. The second probes the URL check that the development server address must pass.
 */
#include "kalo/updater/context.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kalo::shell;

TEST(UpdaterContext, CarriesTheUpdatersValues) {
  const ApplicationContext context = kalo::updater::context::inner().value();
  const ShellConfiguration& c = context.configuration;
  EXPECT_EQ(c.product_name, "KALO Firmware Updater");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.kalo.firmwareupdater");
  EXPECT_EQ(c.dev_server_url, "http://localhost:5041/");
  EXPECT_EQ(c.page_folder, "../dist");
  EXPECT_FALSE(c.global_script_interface);
  EXPECT_FALSE(c.tray_icon.has_value());
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_FALSE(c.security.dev_content_security_policy.has_value());
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.plugin_settings.empty());
  // This is a vector comparison, so the order of the icons counts as well as their names.
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.macos.minimum_system_version, "10.13");
  EXPECT_EQ(c.bundle.macos.disk_image.window_size.width, 660);
  EXPECT_EQ(c.bundle.macos.disk_image.window_size.height, 400);
  EXPECT_EQ(c.bundle.macos.disk_image.app_position.x, 180);
  EXPECT_EQ(c.bundle.macos.disk_image.app_position.y, 170);
  EXPECT_EQ(c.bundle.macos.disk_image.applications_folder_position.x, 480);
  EXPECT_EQ(c.bundle.macos.disk_image.applications_folder_position.y, 170);

  // One window, the shell's defaults except its title.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  WindowSettings defaults;
  defaults.title = "KALO Firmware Updater";
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "KALO Firmware Updater");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // Flags that default to on are grouped into one expectation and those that default to off into
  // another, so a failure only says that one flag of the group changed, not which one.
  EXPECT_TRUE(w.create && w.visible && w.focus && w.focusable && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.decorations && w.shadow && w.drag_drop_enabled && w.allow_link_preview);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar || w.hidden_title ||
               w.accept_first_mouse || w.incognito || w.zoom_hotkeys_enabled || w.browser_extensions_enabled ||
               w.use_https_scheme || w.javascript_disabled || w.disable_input_accessory_view);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::visible);
  // Each of these settings is tested by its truth value, and the check needs every one of them to
  // be false.
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width || w.theme || w.background_color || w.devtools ||
               w.user_agent || w.parent || w.proxy_url || w.data_directory);

  const PackageInformation& p = context.package;
  EXPECT_EQ(p.name, "KALO Firmware Updater");
  // The version is compared twice: once as parsed parts (0, 1, 0 and two empty trailing members)
  // and once as text. That pins both the parsed form and to_string.
  EXPECT_EQ(p.version, (SemanticVersion{0, 1, 0, {}, {}}));
  EXPECT_EQ(p.version.to_string(), "0.1.0");
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.description, "KALO Firmware Updater");
  EXPECT_EQ(p.program_name, "kalo-firmware-updater");

  ASSERT_TRUE(context.window_icon.has_value());
  EXPECT_EQ(context.window_icon->width, 32u);
  EXPECT_EQ(context.window_icon->height, 32u);
  // A 32 by 32 icon with four bytes per pixel takes 32 * 32 * 4 = 4096 bytes.
  ASSERT_EQ(context.window_icon->rgba.size(), 4096u);
  // Our mark: opaque navy inside, transparent at the rounded corner.
  EXPECT_EQ(context.window_icon->rgba[3], 0u);
  // Row 16, column 3 is pixel 16 * 32 + 3 = 515, which starts at byte 515 * 4 = 2060, so its alpha
  // is byte 2063. Byte 3, checked above, is the alpha of the top-left pixel.
  const std::size_t centre_left = (16 * 32 + 3) * 4;
  EXPECT_EQ(context.window_icon->rgba[centre_left + 3], 255u);
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.page_scripts.has_value());

  // Page keys carry a leading slash; the index page must be among them.
  EXPECT_TRUE(context.page_files.get("/index.html").has_value());
}

// The accepted address is the one the configuration carries. The rejected ones cover an empty
// string, a path with no scheme, a scheme with no host, a space in the host, an empty scheme name
// and a scheme starting with a digit.
TEST(UpdaterContext, TheDevelopmentAddressIsCheckedAsAUrl) {
  EXPECT_TRUE(check_absolute_url("http://localhost:5041/").ok());
  for (const char* bad : {"", "/relative/path", "http://", "http://exa mple/", "://x", "1http://x/"})
    EXPECT_FALSE(check_absolute_url(bad).ok()) << bad;
}

}  // namespace
