/*
 * Checks that build_launcher_context yields the launcher's fixed values: its shell configuration,
 * its one window, its package information, its decoded window icon and its page scripts. A second
 * test scans the source text of the notification and opener page scripts. It counts their command
 * call sites and `invoke(` uses, and checks that neither script contains `listen(`.
 */
#include "kalo/launcher/context.hpp"

#include <gtest/gtest.h>

#include "kalo/shell/page_scripts.hpp"

namespace {

using namespace kalo::shell;

TEST(LauncherContext, CarriesTheLaunchersValues) {
  // Builds the context once; every check below reads from this one value.
  const ApplicationContext context = kalo::launcher::build_launcher_context().value();
  const ShellConfiguration& c = context.configuration;
  EXPECT_EQ(c.product_name, "KALOLauncher");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.kalo.launcher");
  EXPECT_EQ(c.page_folder, "../src");
  EXPECT_FALSE(c.dev_server_url.has_value());
  EXPECT_TRUE(c.global_script_interface);
  EXPECT_FALSE(c.tray_icon.has_value());
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_FALSE(c.security.dev_content_security_policy.has_value());
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.plugin_settings.empty());
  // Compared as a whole vector, so both the entries and their order must match.
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.macos.minimum_system_version, "10.13");

  // One window: the shell's defaults but for the rows the launcher sets.
  ASSERT_EQ(c.windows.size(), 1u);
  // Every window field is checked below, either by its value or by being grouped with the
  // expected-true or expected-false fields.
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "KALO Platform Updater");
  EXPECT_EQ(w.width, 500);
  EXPECT_EQ(w.height, 550);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.always_on_top);
  // These flags must all be true; a single false one fails the whole expectation without naming
  // it.
  EXPECT_TRUE(w.focus && w.focusable && w.maximizable && w.minimizable && w.closable && w.decorations && w.shadow &&
              w.drag_drop_enabled && w.allow_link_preview);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_bottom || w.visible_on_all_workspaces ||
               w.content_protected || w.skip_taskbar || w.hidden_title || w.accept_first_mouse || w.incognito ||
               w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.use_https_scheme ||
               w.javascript_disabled || w.disable_input_accessory_view);
  // Each of these fields must convert to false, that is, be an empty optional or a zero.
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width || w.min_height || w.max_height || w.theme ||
               w.background_color || w.devtools || w.user_agent || w.parent || w.proxy_url || w.data_directory);

  const PackageInformation& p = context.package;
  EXPECT_EQ(p.name, "KALOLauncher");
  // Compared whole, so the two trailing members must be empty as well.
  EXPECT_EQ(p.version, (SemanticVersion{0, 1, 0, {}, {}}));
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.description, "KALOLauncher System Tray App");
  EXPECT_EQ(p.program_name, "kalo-launcher");

  // The window icon is the tray picture as raw pixels: navy mark, clear ground.
  ASSERT_TRUE(context.window_icon.has_value());
  EXPECT_EQ(context.window_icon->width, 32u);
  EXPECT_EQ(context.window_icon->height, 32u);
  // 32 × 32 pixels at 4 bytes each (RGBA) gives 4096 bytes.
  ASSERT_EQ(context.window_icon->rgba.size(), 4096u);
  // Points at the first byte of pixel (x, y), row by row; for example, (16, 16) starts at (16 × 32
  // + 16) × 4 = 2112.
  const auto pixel = [&](int x, int y) { return &context.window_icon->rgba[(y * 32 + x) * 4]; };
  // Alpha 0 in the corner means the ground is transparent.
  EXPECT_EQ(pixel(0, 0)[3], 0u);
  const std::uint8_t* dot = pixel(16, 16);
  EXPECT_EQ(dot[3], 255u);
  // An opaque centre with little red and more blue than red checks the dark blue mark without
  // pinning exact colour values.
  EXPECT_LT(dot[0], 60u);
  EXPECT_GT(dot[2], dot[0]);
  // Only the window icon is set; the app icon stays empty.
  EXPECT_FALSE(context.app_icon.has_value());

  // The shell's three page-side scripts, in order.
  ASSERT_TRUE(context.page_scripts.has_value());
  // Compared against the shell's own script getters, so a changed script still matches as long as
  // all three are present in this order.
  EXPECT_EQ(*context.page_scripts,
            (std::vector<std::string>{std::string(global_object_script()), std::string(notification_page_script()),
                                      std::string(opener_page_script())}));
}

TEST(LauncherContext, PageScriptsOnlyReachTheirOwnModules) {
  // The notification script may only name notification commands (none of which
  // window main is granted), the opener script only opener commands.
  const struct {
    std::string_view script;
    std::string_view prefix;
    std::size_t calls;
  } cases[] = {{notification_page_script(), "'plugin:notification|' + command", 16},
               {opener_page_script(), "'plugin:opener|' + command", 3}};
  for (const auto& c : cases) {
    EXPECT_NE(c.script.find(c.prefix), std::string_view::npos) << c.prefix;
    std::size_t calls = 0, invokes = 0;
    // Searching again from at + 1 counts every occurrence, including ones that start inside the
    // previous match.
    for (auto at = c.script.find("call('"); at != std::string_view::npos; at = c.script.find("call('", at + 1)) ++calls;
    for (auto at = c.script.find("invoke("); at != std::string_view::npos; at = c.script.find("invoke(", at + 1)) ++invokes;
    EXPECT_EQ(calls, c.calls) << c.prefix;
    // Exactly one `invoke(` per script, so every command goes through a single place.
    EXPECT_EQ(invokes, 1u) << c.prefix;
    // Neither script may subscribe to events.
    EXPECT_EQ(c.script.find("listen("), std::string_view::npos) << c.prefix;
  }
}

}  // namespace
