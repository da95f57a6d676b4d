/*
 * GlobPattern compiles shell-style patterns that are used for window labels and URLs.
 * resolve_capabilities expands each capability's permission names through rules, named sets and
 * default sets across manifests. The result is a resolved set of grants keyed
 * "plugin:<module>|<command>", plus scopes. PermissionAuthority checks a command against that set,
 * the page's origin and the window label, and a matching denial beats an allow. build_resolved_set
 * builds the same kind of set from fixed rows and compiles their patterns.
 */
#include "kalo/shell/permissions.hpp"

#include <gtest/gtest.h>
#include "kalo/test/permission_cases.hpp"

namespace {

using namespace kalo::shell;

TEST(GlobPattern, MatchesLikeAShellGlob) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star matches any run of characters, including an empty one. A question mark matches exactly
  // one character. Brackets take ranges and a leading "!" for negation, and a "]" placed first is
  // a literal. A backslash escapes the next character. The match covers the whole text and is
  // case-sensitive.
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},        {"main", "main2", false},
      {"main", "", false},          {"", "", true},                 {"*", "", true},
      {"*", "anything", true},      {"win-*", "win-1", true},       {"win-*", "win", false},
      {"*-dev", "a-b-dev", true},   {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbY", false},
      {"?", "x", true},             {"?", "", false},               {"m?in", "main", true},
      {"[mn]ain", "nain", true},    {"[a-c]x", "bx", true},         {"[a-c]x", "dx", false},
      {"[!a]x", "bx", true},        {"[!a]x", "ax", false},         {"[]]", "]", true},
      {"\\*", "*", true},           {"\\*", "a", false},            {"\\[x", "[x", true},
      {"https://*.kalo.test/*", "https://app.kalo.test/page", true},
      {"https://*.kalo.test/*", "https://kalo.test.evil/page", false},
      {"********a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},  // no exponential backtracking
  };
  for (const auto& c : cases) {
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Three patterns must be refused: an unclosed bracket, a trailing backslash, and "[!" with
  // nothing after it.
  for (const char* bad : {"[abc", "main\\", "[!"}) EXPECT_FALSE(GlobPattern::compile(bad).ok()) << bad;
}

PermissionRule rule(std::string id, std::vector<std::string> allow, std::vector<std::string> deny = {}) {
  PermissionRule r;
  r.identifier = std::move(id);
  r.allowed_commands = std::move(allow);
  r.denied_commands = std::move(deny);
  return r;
}

// A small world: "core" groups two modules' defaults; "tool" has a deny rule and a scope.
std::map<std::string, PermissionManifest> manifests() {
  std::map<std::string, PermissionManifest> m;
  // The "core" manifest has no rules of its own. Its default set names other manifests' defaults
  // by their full "module:set" names.
  m["core"].default_set = PermissionGroup{"default", "", {"core:win:default", "core:ev:default"}};
  auto& win = m["core:win"];
  win.rules["allow-title"] = rule("allow-title", {"title"});
  win.rules["allow-close"] = rule("allow-close", {"close"});
  win.rules["deny-close"] = rule("deny-close", {}, {"close"});
  win.named_sets["reads"] = PermissionGroup{"reads", "", {"allow-title"}};
  win.default_set = PermissionGroup{"default", "", {"reads"}};
  auto& ev = m["core:ev"];
  ev.rules["allow-listen"] = rule("allow-listen", {"listen"});
  // core:ev's default also reaches core:win:reads, which core:win's default already reaches. Two
  // paths therefore lead to allow-title.
  ev.default_set = PermissionGroup{"default", "", {"allow-listen", "core:win:reads"}};
  auto& tool = m["tool"];
  tool.rules["allow-open"] = rule("allow-open", {"open"});
  PermissionRule urls;
  urls.identifier = "allow-urls";
  urls.allowed_scope = std::vector<ScopeValue>{ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::string("https://*")}}}}};
  tool.rules["allow-urls"] = urls;
  tool.default_set = PermissionGroup{"default", "", {"allow-open", "allow-urls"}};
  auto& loop = m["loop"];
  // Sets "a" and "b" name each other, forming a cycle that resolution must refuse.
  loop.named_sets["a"] = PermissionGroup{"a", "", {"b"}};
  loop.named_sets["b"] = PermissionGroup{"b", "", {"a"}};
  return m;
}

Capability capability(std::vector<std::string> permissions) {
  Capability c;
  c.identifier = "test";
  c.windows = {"main"};
  c.permissions = std::move(permissions);
  return c;
}

// core:default and tool:default yield three commands. The key takes the last part of the module
// name, so core:win's allow-title becomes "plugin:win|title". That command is reached twice,
// through core:win:reads and through core:ev's default, but it gets one grant. Each grant has a
// local context and window "main", with no web views and no scope.
TEST(ResolveCapabilities, ExpandsSetsRecursivelyIntoOneGrantPerKey) {
  const auto set = resolve_capabilities(manifests(), {capability({"core:default", "tool:default"})});
  ASSERT_TRUE(set.ok()) << set.error();
  std::vector<std::string> keys;
  for (const auto& [key, grants] : set->allowed_commands) {
    keys.push_back(key);
    ASSERT_EQ(grants.size(), 1u) << key;  // reached twice through two sets, granted once
    EXPECT_EQ(grants[0].context.kind, ExecutionContext::Kind::local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope.has_value());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:ev|listen", "plugin:tool|open", "plugin:win|title"}));
  EXPECT_TRUE(set->denied_commands.empty());
  ASSERT_EQ(set->global_scopes.count("tool"), 1u);
  ASSERT_EQ(set->global_scopes.at("tool").allow.size(), 1u);
  EXPECT_TRUE(set->command_scopes.empty());
}

TEST(ResolveCapabilities, ReportsBadReferences) {
  // The permissions tried, in order: an unknown manifest, an unknown rule, an unknown set, a bare
  // "default" with no module, and the a/b cycle.
  for (const char* permission : {"nowhere:default", "core:win:allow-nothing", "core:win:nothing-set", "default",
                                 "loop:a"}) {
    const auto set = resolve_capabilities(manifests(), {capability({permission})});
    EXPECT_FALSE(set.ok()) << permission;
  }
  Capability bad_window = capability({"core:default"});
  // "[main" is an unclosed bracket, so compiling the window pattern fails, and the whole
  // resolution fails with it.
  bad_window.windows = {"[main"};
  EXPECT_FALSE(resolve_capabilities(manifests(), {bad_window}).ok());
}

TEST(PermissionAuthority, ChecksOriginLabelsAndDenials) {
  // The local capability both allows and denies close, so the close row below shows the denial
  // winning. The remote capability grants listen only to pages under its URL pattern, in windows
  // that match web-*.
  Capability local = capability({"core:default", "core:win:allow-close", "core:win:deny-close"});
  Capability remote = capability({"core:ev:allow-listen"});
  remote.local = false;
  remote.windows = {"web-*"};
  remote.remote_urls = {"https://kalo.test/*"};
  auto set = resolve_capabilities(manifests(), {local, remote});
  ASSERT_TRUE(set.ok()) << set.error();
  const PermissionAuthority authority(manifests(), std::move(*set));
  const auto built_in = PageOrigin::built_in();
  const auto trusted = PageOrigin::remote("https://kalo.test/app");
  const auto stranger = PageOrigin::remote("https://elsewhere.test/app");
  const test::PermissionCase cases[] = {
      {"plugin:win|title", built_in, "main", true},
      {"plugin:ev|listen", built_in, "main", true},
      {"plugin:win|title", built_in, "other", false},
      {"plugin:win|title", trusted, "main", false},     // local grant, remote page
      {"plugin:win|close", built_in, "main", false},    // denied beats allowed
      {"plugin:win|missing", built_in, "main", false},
      {"plugin:ev|listen", trusted, "web-1", true},
      {"plugin:ev|listen", stranger, "web-1", false},
      {"plugin:ev|listen", trusted, "main", false},
      {"own_command", stranger, "anything", true},      // program commands are not checked
      {"plugin:", built_in, "main", false},
      {"plugin:win|title ", built_in, "main", false},
  };
  test::expect_permission_cases(authority, cases);
  // listen has two grants, one local and one remote. From a built-in page, only the local grant
  // applies, so check returns exactly one grant.
  const auto grants = authority.check("plugin:ev|listen", built_in, "main");
  ASSERT_TRUE(grants.ok());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0]->context.kind, ExecutionContext::Kind::local);
  // A web view label that matches no pattern is still let through by the window label.
  EXPECT_TRUE(authority.check("plugin:win|title", built_in, "main", "inner").ok());
}

TEST(PermissionAuthority, AppCommandCheckAppliesWhenSwitchedOn) {
  ResolvedPermissionSet set;
  set.check_app_commands = true;
  // With check_app_commands on and nothing granted, even a command outside the plugin namespace is
  // refused.
  const PermissionAuthority authority({}, std::move(set));
  EXPECT_FALSE(authority.allowed("own_command", PageOrigin::built_in(), "main"));
}

TEST(BuildResolvedSet, CompilesRowsAndFailsOnABadPattern) {
  constexpr std::string_view windows[] = {"main"};
  constexpr std::string_view bad[] = {"[main"};
  // Fields of each row, in order: the command key, whether the row is a denial, the context kind,
  // the URL pattern, the window patterns, the web view patterns and a scope number. The second row
  // sets the denial flag and is filed under denied_commands.
  const GrantRow rows[] = {{"plugin:a|b", false, ExecutionContext::Kind::local, "", windows, {}, std::nullopt},
                           {"plugin:a|c", true, ExecutionContext::Kind::remote, "https://*", windows, {}, 7u}};
  const auto set = build_resolved_set(rows, false);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->allowed_commands.at("plugin:a|b").at(0).windows.at(0).text(), "main");
  EXPECT_EQ(set->denied_commands.at("plugin:a|c").at(0).scope, 7u);
  EXPECT_TRUE(set->denied_commands.at("plugin:a|c").at(0).context.url->matches("https://x"));
  const GrantRow broken[] = {{"plugin:a|b", false, ExecutionContext::Kind::local, "", bad, {}, std::nullopt}};
  // A row whose window pattern does not compile makes the whole build fail.
  EXPECT_FALSE(build_resolved_set(broken, false).ok());
}

}  // namespace
