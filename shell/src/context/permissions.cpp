/*
 * Turns permission manifests and capabilities into a table of command grants, and answers whether
 * a page may run a command. Glob patterns support `*`, `?`, `[...]` classes and backslash escapes.
 * They are checked once at compile time and matched by an iterative backtracking matcher. Resolver
 * expands permission sets recursively into rules for one grant and writes keyed commands into the
 * shared ResolvedPermissionSet. PermissionAuthority::check then looks a command up in that set,
 * and only grants whose context and window or webview label match the caller apply.
 */
#include "kalo/shell/permissions.hpp"

#include <set>

namespace kalo::shell {
namespace {

// Parses one "[...]" class starting after "["; returns the index after "]" or npos.
std::size_t class_end(std::string_view p, std::size_t i) {
  // A leading `!` or `^` negates the class. It is skipped so the `]` test below sees the first
  // member.
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  for (; i < p.size(); ++i) {
    // An escaped character, including `]`, never closes the class.
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == ']') return i + 1;
  }
  return std::string_view::npos;
}

// `start` is just after "[", `end` just after the closing "]" (from class_end).
bool class_matches(std::string_view p, std::size_t start, std::size_t end, char c) {
  std::size_t i = start;
  const bool negate = p[i] == '!' || p[i] == '^';
  if (negate) ++i;
  // `end` points just past the `]`, so members run up to `close`.
  const std::size_t close = end - 1;
  // Returns one member character, unescaping it if needed, and steps past it.
  const auto take = [&p, &i]() {
    if (p[i] == '\\') ++i;
    return p[i++];
  };
  bool hit = false;
  while (i < close) {
    const char lo = take();
    char hi = lo;
    // `-` forms a range only when a character follows it before `]`. So in `[a-]` the `-` is a
    // literal member.
    if (i + 1 < close && p[i] == '-') {
      ++i;
      hi = take();
    }
    if (c >= lo && c <= hi) hit = true;
  }
  // A negated class matches exactly the characters that the plain class would reject.
  return hit != negate;
}

// Iterative matcher with one backtrack point per "*", so no input is exponential.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  // `star` is the pattern index just after the last `*`, and `star_t` is the text index where that
  // star began to match.
  std::size_t star = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        star = ++pi;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        const std::size_t end = class_end(p, pi + 1);
        if (class_matches(p, pi + 1, end, t[ti])) {
          pi = end;
          ++ti;
          continue;
        }
      } else {
        // A backslash matches the next character literally. A trailing backslash is compared as
        // itself, although compile rejects such patterns.
        const char literal = (pc == '\\' && pi + 1 < p.size()) ? p[pi + 1] : pc;
        if (literal == t[ti]) {
          pi += (pc == '\\' && pi + 1 < p.size()) ? 2 : 1;
          ++ti;
          continue;
        }
      }
    }
    // On a mismatch, the last `*` absorbs one more text character and matching resumes after it.
    // With no `*`, the match fails.
    if (star == std::string_view::npos) return false;
    pi = star;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Returns the first compile error and drops the patterns already compiled.
Result<std::vector<GlobPattern>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<GlobPattern> out;
  out.reserve(patterns.size());
  for (const auto& text : patterns) {
    auto compiled = GlobPattern::compile(text);
    if (!compiled) return Failure{std::move(compiled).error()};
    out.push_back(std::move(*compiled));
  }
  return out;
}

// Expands one capability's permissions for a single grant. `active` and `done` are therefore per
// grant, and each rule is applied at most once per grant.
struct Resolver {
  const std::map<std::string, PermissionManifest>& manifests;
  const CommandGrant& grant;
  ResolvedPermissionSet& out;
  std::set<std::string> active;  // sets being expanded, to catch cycles
  std::set<std::string> done;    // rules already applied for this capability

  Status expand(std::string_view manifest_name, std::string_view identifier) {
    const auto found = manifests.find(std::string(manifest_name));
    if (found == manifests.end()) return fail("unknown permission manifest \"" + std::string(manifest_name) + "\"");
    const PermissionManifest& manifest = found->second;
    const std::string full = std::string(manifest_name) + ":" + std::string(identifier);
    // A set or rule reached again through another path is not expanded or applied twice.
    if (done.count(full)) return success();

    const PermissionGroup* group = nullptr;
    // `default` names the manifest's default set when it has one. Otherwise lookup falls through
    // to a rule literally named `default`.
    if (identifier == "default") {
      if (manifest.default_set) group = &*manifest.default_set;
    } else if (const auto set = manifest.named_sets.find(std::string(identifier)); set != manifest.named_sets.end()) {
      group = &set->second;
    }
    if (group) {
      // Being reached again while still active means the set includes itself, directly or through
      // others.
      if (!active.insert(full).second) return fail("permission set \"" + full + "\" contains itself");
      for (const auto& member : group->members) {
        Status step = expand_member(manifest_name, member);
        if (!step) return step;
      }
      active.erase(full);
      done.insert(full);
      return success();
    }
    const auto rule = manifest.rules.find(std::string(identifier));
    if (rule == manifest.rules.end()) return fail("unknown permission \"" + full + "\"");
    done.insert(full);
    apply(manifest_name, rule->second);
    return success();
  }

  // "core:app:default" names another manifest; a bare "allow-x" one of `owner`.
  Status expand_member(std::string_view owner, std::string_view member) {
    // `rfind` splits at the last colon, so the manifest name may itself contain colons.
    const auto colon = member.rfind(':');
    if (colon == member.npos) return expand(owner, member);
    return expand(member.substr(0, colon), member.substr(colon + 1));
  }

  void apply(std::string_view manifest_name, const PermissionRule& rule) {
    const std::string module(command_module_of(manifest_name));
    // The key is kPluginCommandPrefix, then the module, then `|`, then the command name.
    // PermissionAuthority::check looks commands up under that same form.
    const std::string prefix = std::string(kPluginCommandPrefix) + module + "|";
    for (const auto& command : rule.allowed_commands) out.allowed_commands[prefix + command].push_back(grant);
    for (const auto& command : rule.denied_commands) out.denied_commands[prefix + command].push_back(grant);
    // A rule without commands contributes its scope to the whole module.
    if (rule.allowed_commands.empty() && rule.denied_commands.empty()) {
      if (rule.allowed_scope || rule.denied_scope) {
        auto& scope = out.global_scopes[module];
        if (rule.allowed_scope) scope.allow.insert(scope.allow.end(), rule.allowed_scope->begin(), rule.allowed_scope->end());
        if (rule.denied_scope) scope.deny.insert(scope.deny.end(), rule.denied_scope->begin(), rule.denied_scope->end());
      }
    }
  }
};

}  // namespace

// Validation covers only escapes and classes. The text is kept as given and interpreted again on
// each match.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return fail("invalid glob pattern \"" + std::string(pattern) + "\": dangling escape");
      ++i;
    } else if (pattern[i] == '[') {
      const std::size_t end = class_end(pattern, i + 1);
      if (end == std::string_view::npos)
        return fail("invalid glob pattern \"" + std::string(pattern) + "\": unclosed character class");
      // The loop's `++i` then lands just past the closing `]`.
      i = end - 1;
    }
  }
  GlobPattern compiled;
  compiled.text_ = std::string(pattern);
  return compiled;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, text); }

std::string_view command_module_of(std::string_view manifest_name) {
  constexpr std::string_view core = "core:";
  // For example, `core:app` yields `app`, while `fs` stays `fs`.
  if (manifest_name.substr(0, core.size()) == core) return manifest_name.substr(core.size());
  return manifest_name;
}

Result<ResolvedPermissionSet> resolve_capabilities(const std::map<std::string, PermissionManifest>& manifests,
                                                   const std::vector<Capability>& capabilities) {
  ResolvedPermissionSet out;
  for (const auto& capability : capabilities) {
    auto windows = compile_all(capability.windows);
    if (!windows) return Failure{std::move(windows).error()};
    auto webviews = compile_all(capability.webviews);
    if (!webviews) return Failure{std::move(webviews).error()};
    std::vector<CommandGrant> grants;
    // Every grant of a capability gets its own copy of the capability's window and webview
    // patterns.
    const auto make_grant = [&](ExecutionContext::Kind kind) {
      CommandGrant grant;
      grant.context.kind = kind;
      grant.windows = *windows;
      grant.webviews = *webviews;
      return grant;
    };
    if (capability.local) grants.push_back(make_grant(ExecutionContext::Kind::local));
    // Each remote URL pattern becomes a separate remote grant.
    for (const auto& url : capability.remote_urls) {
      auto pattern = GlobPattern::compile(url);
      if (!pattern) return Failure{std::move(pattern).error()};
      grants.push_back(make_grant(ExecutionContext::Kind::remote));
      grants.back().context.url = std::move(*pattern);
    }
    for (const auto& grant : grants) {
      // A fresh Resolver per grant means a rule shared by two grants is added to both.
      Resolver resolver{manifests, grant, out, {}, {}};
      for (const auto& permission : capability.permissions) {
        // The last colon separates the manifest from the identifier, as in expand_member.
        const auto colon = permission.rfind(':');
        if (colon == std::string::npos)
          return fail("permission \"" + permission + "\" names no manifest");
        Status step = resolver.expand(std::string_view(permission).substr(0, colon),
                                      std::string_view(permission).substr(colon + 1));
        if (!step) return Failure{std::move(step).error()};
      }
    }
  }
  return out;
}

// Builds the set from prepared rows. Each row's key is stored unchanged, with no prefix added, and
// each row becomes one grant.
Result<ResolvedPermissionSet> build_resolved_set(std::span<const GrantRow> rows, bool check_app_commands) {
  ResolvedPermissionSet out;
  out.check_app_commands = check_app_commands;
  const auto compile_list = [](std::span<const std::string_view> texts) -> Result<std::vector<GlobPattern>> {
    std::vector<GlobPattern> patterns;
    patterns.reserve(texts.size());
    for (const auto text : texts) {
      auto compiled = GlobPattern::compile(text);
      if (!compiled) return Failure{std::move(compiled).error()};
      patterns.push_back(std::move(*compiled));
    }
    return patterns;
  };
  for (const auto& row : rows) {
    CommandGrant grant;
    grant.context.kind = row.context;
    // A local row's URL is ignored. A remote row must carry a valid URL pattern.
    if (row.context == ExecutionContext::Kind::remote) {
      auto url = GlobPattern::compile(row.url);
      if (!url) return Failure{std::move(url).error()};
      grant.context.url = std::move(*url);
    }
    auto windows = compile_list(row.windows);
    if (!windows) return Failure{std::move(windows).error()};
    auto webviews = compile_list(row.webviews);
    if (!webviews) return Failure{std::move(webviews).error()};
    grant.windows = std::move(*windows);
    grant.webviews = std::move(*webviews);
    grant.scope = row.scope;
    auto& table = row.denied ? out.denied_commands : out.allowed_commands;
    table[std::string(row.key)].push_back(std::move(grant));
  }
  return out;
}

Result<std::vector<const CommandGrant*>> PermissionAuthority::check(std::string_view command, const PageOrigin& origin,
                                                                    std::string_view window_label,
                                                                    std::optional<std::string_view> webview_label) const {
  // Commands without the plugin prefix count as application commands.
  const bool plugin_command = command.substr(0, kPluginCommandPrefix.size()) == kPluginCommandPrefix;
  // With application checks off, an application command passes with no applying grants.
  if (!plugin_command && !resolved_.check_app_commands) return std::vector<const CommandGrant*>{};
  const std::string key(command);
  // Any denying entry for the command refuses it, whatever that entry's context or labels.
  if (resolved_.denied_commands.count(key)) return fail(std::string(kCommandNotAllowed));
  const auto allowed = resolved_.allowed_commands.find(key);
  if (allowed == resolved_.allowed_commands.end()) return fail(std::string(kCommandNotAllowed));
  // With no webview label, the window label is matched against the webview patterns too.
  const std::string_view webview = webview_label.value_or(window_label);
  std::vector<const CommandGrant*> applying;
  for (const auto& grant : allowed->second) {
    // A local grant applies only to a local origin. A remote grant applies only to a non-local
    // origin whose URL matches the grant's pattern.
    const bool context_matches = grant.context.kind == ExecutionContext::Kind::local
                                     ? origin.local
                                     : (!origin.local && grant.context.url && grant.context.url->matches(origin.url));
    if (!context_matches) continue;
    bool label_matches = false;
    // A grant applies if any webview pattern or any window pattern matches. A grant with no
    // patterns never applies.
    for (const auto& pattern : grant.webviews) label_matches = label_matches || pattern.matches(webview);
    for (const auto& pattern : grant.windows) label_matches = label_matches || pattern.matches(window_label);
    if (label_matches) applying.push_back(&grant);
  }
  // Returned pointers refer into `resolved_` and stay valid only while it is unchanged.
  if (applying.empty()) return fail(std::string(kCommandNotAllowed));
  return applying;
}

}  // namespace kalo::shell
