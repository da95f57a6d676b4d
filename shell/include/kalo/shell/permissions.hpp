// Which shell commands a page may invoke: the module manifests the build knows, the
// resolved permission set of the program's capabilities, and the check the shell runs
// on every page invocation before any command handler.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::shell {

// The one text with which a refused invocation is rejected back to the page.
inline constexpr std::string_view kCommandNotAllowed = "command not allowed by this window's permissions";
// Commands of shell modules and plug-ins carry this prefix; the program's own do not.
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// Shell-style glob over labels and URLs: "*" any run, "?" one character,
// "[abc]" / "[a-z]" / "[!x]" classes, "\" escapes the next character.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const GlobPattern& a, const GlobPattern& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// A JSON-like value that a scope entry carries.
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue>;
  std::variant<std::monostate, bool, double, std::string, List, Map> value;
  friend bool operator==(const ScopeValue&, const ScopeValue&) = default;
};

struct PermissionRule {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> allowed_scope;
  std::optional<std::vector<ScopeValue>> denied_scope;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint32_t> version;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // Bare identifiers name rules/sets of the same manifest; "<manifest>:<id>" another's.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_set;        // identifier "default"
  std::map<std::string, PermissionRule> rules;        // by rule identifier
  std::map<std::string, PermissionGroup> named_sets;  // by set identifier
  std::optional<ScopeValue> global_scope_schema;
};

struct ExecutionContext {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<GlobPattern> url;  // remote only
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope;  // key into ResolvedPermissionSet::command_scopes
};

struct ScopeEntries {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct ResolvedPermissionSet {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;  // "plugin:<module>|<command>"
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> global_scopes;  // by module name
  bool check_app_commands = false;
};

// The program's input to resolution: one capability.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  bool local = true;
  std::vector<std::string> remote_urls;  // URL patterns of remote pages it also applies to
  std::vector<std::string> permissions;  // "<manifest>:<id>", e.g. "core:default"
};

// Expands the capabilities' permissions through the manifests into the resolved set.
// Fails on an unknown manifest, rule or set, on a set that contains itself, and on a
// pattern that does not compile.
Result<ResolvedPermissionSet> resolve_capabilities(const std::map<std::string, PermissionManifest>& manifests,
                                                   const std::vector<Capability>& capabilities);

// One grant of a resolved set as the build writes it down: constant texts that
// build_resolved_set compiles into patterns when the context is assembled.
struct GrantRow {
  std::string_view key;  // "plugin:<module>|<command>"
  bool denied = false;
  ExecutionContext::Kind context = ExecutionContext::Kind::local;
  std::string_view url;  // remote pattern
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::optional<std::uint64_t> scope;
};

// Fails with the compile error of the first pattern that does not compile.
Result<ResolvedPermissionSet> build_resolved_set(std::span<const GrantRow> rows, bool check_app_commands);

// Module part of a manifest name for command keys: "core:window" -> "window", "log" -> "log".
std::string_view command_module_of(std::string_view manifest_name);

// Where the invoking page came from.
struct PageOrigin {
  bool local = true;  // served from the program's own built-in pages
  std::string url;    // the page URL, matched against remote grants
  static PageOrigin built_in() { return {true, {}}; }
  static PageOrigin remote(std::string page_url) { return {false, std::move(page_url)}; }
};

// The shell's permission authority: what `ApplicationContext::permissions` holds.
class PermissionAuthority {
 public:
  PermissionAuthority() = default;
  PermissionAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedPermissionSet resolved)
      : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

  // For one invocation: the grants that apply (empty for an unchecked program command),
  // or kCommandNotAllowed. `webview_label` defaults to the window's label, as every
  // window of this shell holds one web view of the same label.
  Result<std::vector<const CommandGrant*>> check(std::string_view command, const PageOrigin& origin,
                                                 std::string_view window_label,
                                                 std::optional<std::string_view> webview_label = std::nullopt) const;
  bool allowed(std::string_view command, const PageOrigin& origin, std::string_view window_label) const {
    return check(command, origin, window_label).ok();
  }

  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  const ResolvedPermissionSet& resolved() const { return resolved_; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  ResolvedPermissionSet resolved_;
};

}  // namespace kalo::shell
