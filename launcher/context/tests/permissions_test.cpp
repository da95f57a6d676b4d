/*
 * Checks the launcher context's permission authority at three levels: the manifest of each module,
 * the grant set resolved from them, and yes-or-no decisions on single command calls. All tests
 * share one context, built on first use. The manifest test requires every rule but one to allow or
 * deny exactly one command and to be named after it. The resolved-set test requires every grant to
 * be for local pages in window main, with no scope. The last test runs a case table through
 * expect_permission_cases, then checks that notification commands and window browser get nothing.
 */
#include <gtest/gtest.h>

#include <set>

#include "kalo/launcher/context.hpp"
#include "kalo/test/permission_cases.hpp"

namespace {

using namespace kalo::shell;

// Built on the first call and kept for the rest of the process, so every test reads the same
// permissions.
const ApplicationContext& context() {
  static const ApplicationContext built = kalo::launcher::build_launcher_context().value();
  return built;
}

TEST(LauncherPermissions, ManifestsOfTheTwelveModules) {
  const auto& manifests = context().permissions.manifests();
  struct Expected {
    const char* name;
    std::size_t commands;
    std::size_t defaults;
  };
  // The list is in the order that manifests() iterates, and the entries are compared one by one.
  // commands counts the distinct commands a module's rules name, and defaults is the size of its
  // default set. For example, core:window names 76 commands, so it has 152 allow and deny rules,
  // but only 26 defaults.
  const Expected expected[] = {{"core", 0, 9},           {"core:app", 14, 7},      {"core:event", 4, 4},
                               {"core:image", 5, 5},     {"core:menu", 22, 22},    {"core:path", 8, 8},
                               {"core:resources", 1, 1}, {"core:tray", 11, 11},    {"core:webview", 18, 4},
                               {"core:window", 76, 26},  {"notification", 16, 16}, {"opener", 3, 3}};
  ASSERT_EQ(manifests.size(), std::size(expected));
  std::size_t permissions = 0;
  auto it = manifests.begin();
  for (const auto& e : expected) {
    const auto& [name, m] = *it++;
    EXPECT_EQ(name, e.name);
    permissions += m.rules.size();
    std::set<std::string> allowed, denied;
    for (const auto& [id, rule] : m.rules) {
      EXPECT_FALSE(rule.description || rule.platforms || rule.version) << name << " " << id;
      // The only rule exempt from the one-command shape checked below.
      if (id == "allow-default-urls") continue;
      ASSERT_EQ(rule.allowed_commands.size() + rule.denied_commands.size(), 1u) << name << " " << id;
      const bool allows = !rule.allowed_commands.empty();
      std::string command = allows ? rule.allowed_commands[0] : rule.denied_commands[0];
      // Worked example: an allow rule for "start_dragging" must have the id
      // "allow-start-dragging". Underscores become hyphens in the id only, and the command is
      // stored as written.
      std::string expected_id = std::string(allows ? "allow-" : "deny-") + command;
      for (char& ch : expected_id)
        if (ch == '_') ch = '-';
      EXPECT_EQ(id, expected_id) << name;
      (allows ? allowed : denied).insert(command);
    }
    EXPECT_EQ(allowed.size(), e.commands) << name;
    // Every command has both an allow rule and a deny rule, so the two sets must be equal.
    EXPECT_EQ(allowed, denied) << name;
    ASSERT_TRUE(m.default_set.has_value()) << name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), e.defaults) << name;
    EXPECT_TRUE(m.named_sets.empty()) << name;
  }
  // The commands sum to 0+14+4+5+22+8+1+11+18+76+16+3 = 178. An allow and a deny rule for each
  // gives 356, and allow-default-urls makes 357.
  EXPECT_EQ(permissions, 357u);
  EXPECT_EQ(manifests.at("opener").default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_TRUE(manifests.at("opener").rules.contains("allow-open-path"));
  // The core default set lists other modules' default sets, such as "core:app:default". Dropping
  // the 8 characters of ":default" leaves "core:app", which must itself be a manifest.
  for (const auto& member : manifests.at("core").default_set->members) {
    EXPECT_TRUE(member.starts_with("core:") && member.ends_with(":default")) << member;
    EXPECT_TRUE(manifests.contains(member.substr(0, member.size() - 8))) << member;
  }
}

TEST(LauncherPermissions, ResolvedSetGrantsWindowMainNinetyFourLocalCommands) {
  const ResolvedPermissionSet& set = context().permissions.resolved();
  std::map<std::string, std::set<std::string>> per_module;
  for (const auto& [key, grants] : set.allowed_commands) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const auto bar = key.find('|');
    // Keys have the form "plugin:<module>|<command>". For "plugin:window|hide", substr(7, bar - 7)
    // skips the 7 characters of "plugin:" and gives "window", and the text after the bar gives
    // "hide".
    per_module[key.substr(7, bar - 7)].insert(key.substr(bar + 1));
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& g = grants[0];
    EXPECT_EQ(g.context.kind, ExecutionContext::Kind::local) << key;
    ASSERT_EQ(g.windows.size(), 1u) << key;
    EXPECT_EQ(g.windows[0].text(), "main");
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_FALSE(g.scope.has_value()) << key;
  }
  // 7+4+5+22+2+8+1+11+4+30 = 94, which matches the per-module counts below.
  EXPECT_EQ(set.allowed_commands.size(), 94u);
  const std::map<std::string, std::size_t> counts = {{"app", 7},   {"event", 4},     {"image", 5}, {"menu", 22},
                                                     {"opener", 2}, {"path", 8},     {"resources", 1},
                                                     {"tray", 11},  {"webview", 4},  {"window", 30}};
  std::map<std::string, std::size_t> got;
  for (const auto& [module, commands] : per_module) got[module] = commands.size();
  EXPECT_EQ(got, counts);
  // The opener default set has three members, but allow-default-urls names no command, so only two
  // commands are granted.
  EXPECT_EQ(per_module["opener"], (std::set<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(per_module["app"], (std::set<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                                      "remove_listener", "version", "shell_version"}));
  EXPECT_EQ(per_module["webview"], (std::set<std::string>{"get_all_webviews", "internal_toggle_devtools",
                                                          "webview_position", "webview_size"}));
  // The window commands that the update page calls must be among window's 30 grants.
  for (const char* command : {"close", "hide", "show", "start_dragging", "internal_toggle_maximize", "theme", "title"})
    EXPECT_TRUE(per_module["window"].contains(command)) << command;

  EXPECT_TRUE(set.denied_commands.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_FALSE(set.check_app_commands);
  // Only opener has a global scope. Each of its allow entries is a map with a single "url" key,
  // and the patterns are checked in order.
  ASSERT_EQ(set.global_scopes.size(), 1u);
  const ScopeEntries& opener = set.global_scopes.at("opener");
  std::vector<std::string> urls;
  for (const auto& v : opener.allow) {
    const auto& object = std::get<ScopeValue::Map>(v.value);
    ASSERT_EQ(object.size(), 1u);
    urls.push_back(std::get<std::string>(object.at("url").value));
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(LauncherPermissions, WhatPagesMayInvoke) {
  const PermissionAuthority& authority = context().permissions;
  const auto local = PageOrigin::built_in();
  const auto remote = PageOrigin::remote("https://portal.kalo.test/");
  // Each case gives the command key, the page's origin, the window label and the expected
  // decision. Window labels are matched exactly, so "Main", "main2" and "" are refused.
  const test::PermissionCase cases[] = {
      // What the update page needs.
      {"plugin:event|listen", local, "main", true},
      {"plugin:window|hide", local, "main", true},
      {"plugin:window|start_dragging", local, "main", true},
      {"plugin:window|internal_toggle_maximize", local, "main", true},
      {"plugin:window|show", local, "main", true},
      {"plugin:window|close", local, "main", true},
      // Granted, but nothing serves them in the launcher.
      {"plugin:opener|open_url", local, "main", true},
      {"plugin:opener|reveal_item_in_dir", local, "main", true},
      // Refused from window main.
      {"plugin:window|set_title", local, "main", false},
      {"plugin:window|minimize", local, "main", false},
      {"plugin:window|set_size", local, "main", false},
      {"plugin:window|set_focus", local, "main", false},
      {"plugin:window|start_resize_dragging", local, "main", false},
      {"plugin:window|create", local, "main", false},
      {"plugin:window|destroy", local, "main", false},
      {"plugin:webview|create_webview_window", local, "main", false},
      {"plugin:webview|set_webview_size", local, "main", false},
      {"plugin:app|app_hide", local, "main", false},
      {"plugin:app|app_show", local, "main", false},
      {"plugin:app|default_window_icon", local, "main", false},
      {"plugin:app|set_app_theme", local, "main", false},
      {"plugin:app|remove_data_store", local, "main", false},
      {"plugin:opener|open_path", local, "main", false},
      {"plugin:notification|send", local, "main", false},
      {"plugin:notification|is_permission_granted", local, "main", false},
      {"plugin:notification|request_permission", local, "main", false},
      {"plugin:log|log", local, "main", false},
      {"plugin:window|no_such_command", local, "main", false},
      // Another window, or a page from the network, is granted nothing.
      {"plugin:event|listen", local, "browser", false},
      {"plugin:event|listen", remote, "browser", false},
      {"plugin:window|hide", remote, "browser", false},
      {"plugin:opener|open_url", remote, "browser", false},
      {"plugin:event|listen", remote, "main", false},
      {"plugin:window|hide", remote, "main", false},
      {"plugin:event|listen", local, "main2", false},
      {"plugin:event|listen", local, "Main", false},
      {"plugin:event|listen", local, "", false},
  };
  test::expect_permission_cases(authority, cases);
  // Every notification command is refused, whatever it is.
  for (const auto& [id, rule] : authority.manifests().at("notification").rules)
    for (const auto& command : rule.allowed_commands)
      EXPECT_FALSE(authority.allowed("plugin:notification|" + command, local, "main")) << command;
  // Every granted command is refused from window browser.
  for (const auto& [key, grants] : authority.resolved().allowed_commands)
    EXPECT_FALSE(authority.allowed(key, local, "browser")) << key;
}

}  // namespace
