/*
 * Checks the permission authority in the updater's context at three levels: which command calls
 * succeed for a given origin and window, the resolved grant set behind those answers, and the
 * module manifests the grants come from. The context is assembled once and shared by all three
 * tests, and the exact counts pin the build's permission data.
 */
#include <gtest/gtest.h>

#include <set>

#include "kalo/updater/context.hpp"
#include "kalo/test/permission_cases.hpp"

namespace {

using namespace kalo::shell;

const ApplicationContext& context() {
  static const ApplicationContext built = kalo::updater::context::inner().value();
  return built;
}

// Core default commands pass only for the built-in origin in the window labelled main. Another
// label, an empty label or a remote page is refused, as are commands outside the defaults, unknown
// ones, and those of log and opener. download_firmware and flash_device pass even for a remote
// page in another window.
TEST(UpdaterPermissions, PageInWindowMainMayCallExactlyTheCoreDefaults) {
  const PermissionAuthority& authority = context().permissions;
  const auto local = PageOrigin::built_in();
  const auto remote = PageOrigin::remote("https://kalo.test/index.html");
  const test::PermissionCase cases[] = {
      {"plugin:window|inner_size", local, "main", true},
      {"plugin:event|listen", local, "main", true},
      {"plugin:path|join", local, "main", true},
      {"plugin:app|version", local, "main", true},
      {"plugin:app|shell_version", local, "main", true},
      {"plugin:window|internal_toggle_maximize", local, "main", true},
      {"plugin:webview|internal_toggle_devtools", local, "main", true},
      {"plugin:resources|close", local, "main", true},
      {"plugin:tray|set_tooltip", local, "main", true},
      {"plugin:window|close", local, "main", false},
      {"plugin:window|hide", local, "main", false},
      {"plugin:window|show", local, "main", false},
      {"plugin:window|set_title", local, "main", false},
      {"plugin:window|set_size", local, "main", false},
      {"plugin:window|start_dragging", local, "main", false},
      {"plugin:app|app_hide", local, "main", false},
      {"plugin:webview|print", local, "main", false},
      {"plugin:opener|open_url", local, "main", false},
      {"plugin:log|log", local, "main", false},
      {"plugin:window|nothing_like_this", local, "main", false},
      {"plugin:window|inner_size", local, "browser", false},
      {"plugin:window|inner_size", local, "main2", false},
      {"plugin:window|inner_size", local, "", false},
      {"plugin:window|inner_size", remote, "main", false},
      {"download_firmware", local, "main", true},
      {"flash_device", local, "main", true},
      {"download_firmware", remote, "other", true},
  };
  test::expect_permission_cases(authority, cases);
}

// Each of the 88 allowed commands has one grant: local context, window main, no webview list and
// no scope. The per-module counts add up as 7 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 = 88.
TEST(UpdaterPermissions, ResolvedSetHoldsEightyEightLocalGrantsForMain) {
  const ResolvedPermissionSet& set = context().permissions.resolved();
  EXPECT_EQ(set.allowed_commands.size(), 88u);
  std::map<std::string, int> per_module;
  for (const auto& [key, grants] : set.allowed_commands) {
    // rfind from position 0 checks that the key starts with "plugin:", whose 7 characters are then
    // skipped to reach the module name ending at the bar; plugin:window|inner_size gives window.
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    per_module[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_EQ(g.context.kind, ExecutionContext::Kind::local) << key;
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0].text(), "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope.has_value());
  }
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 7}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                    {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 26}}));
  EXPECT_TRUE(set.denied_commands.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_TRUE(set.global_scopes.empty());
  EXPECT_FALSE(set.check_app_commands);
}

TEST(UpdaterPermissions, ManifestsOfEveryModuleTheBuildKnows) {
  const auto& manifests = context().permissions.manifests();
  std::vector<std::string> names;
  std::size_t rules = 0;
  std::set<std::string> commands;
  // Iteration must yield the manifest names in the sorted order listed below, and each manifest
  // has a default set and no named sets.
  for (const auto& [name, m] : manifests) {
    names.push_back(name);
    rules += m.rules.size();
    ASSERT_TRUE(m.default_set.has_value()) << name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_TRUE(m.named_sets.empty());
    for (const auto& [id, r] : m.rules) {
      for (const auto& c : r.allowed_commands) commands.insert(name + "|" + c);
      // Every rule names exactly one command, allowed or denied, except opener's
      // allow-default-urls, which carries a URL scope instead.
      if (id != "allow-default-urls") {
        EXPECT_EQ(r.allowed_commands.size() + r.denied_commands.size(), 1u) << name << " " << id;
      }
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview", "core:window", "log",
                                             "opener"}));
  // Commands are counted as module|command, so the same name in two modules counts twice.
  EXPECT_EQ(rules, 327u);
  EXPECT_EQ(commands.size(), 163u);
  // remove_at has an allow rule and a deny rule in core:menu, each naming only that command, and
  // no rule in core:window.
  EXPECT_EQ(manifests.at("core:window").rules.count("allow-remove-at"), 0u);
  EXPECT_EQ(manifests.at("core:menu").rules.at("allow-remove-at").allowed_commands,
            std::vector<std::string>{"remove_at"});
  EXPECT_EQ(manifests.at("core:menu").rules.at("deny-remove-at").denied_commands, std::vector<std::string>{"remove_at"});
  const PermissionRule& urls = manifests.at("opener").rules.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  ASSERT_TRUE(urls.allowed_scope.has_value());
  std::vector<std::string> patterns;
  for (const auto& v : *urls.allowed_scope)
    patterns.push_back(std::get<std::string>(std::get<ScopeValue::Map>(v.value).at("url").value));
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // The core default set pulls in the default set of each of the nine core modules, in this order,
  // and nothing from log or opener.
  EXPECT_EQ(manifests.at("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

}  // namespace
