// `permissions`: the permission manifests and the capabilities, resolved into
// the grant table the shell's permission checker reads.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "generator.hpp"
#include "kalo/shell/permissions.hpp"

namespace kalo::context_generator {

namespace json = kalo::json;

namespace {

using kalo::shell::Capability;
using kalo::shell::PermissionGroup;
using kalo::shell::PermissionManifest;
using kalo::shell::PermissionRule;
using kalo::shell::ScopeValue;

// Turns parsed JSON into a ScopeValue: null becomes an empty value, and every number becomes a
// double. Arrays and objects are converted item by item, recursively.
ScopeValue scope_value(const json::Value& v) {
  struct Visitor {
    ScopeValue operator()(std::nullptr_t) const { return ScopeValue{}; }
    ScopeValue operator()(bool b) const { return ScopeValue{b}; }
    // Integers above 2^53 round when made double, e.g. 9007199254740993 becomes 9007199254740992.
    ScopeValue operator()(std::int64_t i) const { return ScopeValue{static_cast<double>(i)}; }
    ScopeValue operator()(std::uint64_t u) const { return ScopeValue{static_cast<double>(u)}; }
    ScopeValue operator()(double d) const { return ScopeValue{d}; }
    ScopeValue operator()(const std::string& s) const { return ScopeValue{s}; }
    ScopeValue operator()(const json::Array& array) const {
      ScopeValue::List list;
      for (const auto& item : array) list.push_back(scope_value(item));
      return ScopeValue{std::move(list)};
    }
    ScopeValue operator()(const json::Object& object) const {
      // The last of repeated keys, as everywhere in these files.
      ScopeValue::Map map;
      // Assigning through operator[] lets a later repeat of a key overwrite the earlier one.
      for (const auto& [key, item] : object) map[key] = scope_value(item);
      return ScopeValue{std::move(map)};
    }
  };
  return std::visit(Visitor{}, v.storage());
}

// Accepts only what as_int64 yields and only 0 through 4294967295. For example -1, 4294967296 or
// 1.5 throw.
std::uint32_t version_number(const json::Value& v) {
  const std::optional<std::int64_t> n = v.as_int64();
  if (!n || *n < 0 || *n > 0xFFFFFFFF) throw Failed("version must be a whole number from 0 to 4294967295");
  return static_cast<std::uint32_t>(*n);
}

// The value must be an array; each item is converted with scope_value.
std::vector<ScopeValue> scope_list(const json::Value& v, std::string_view what) {
  std::vector<ScopeValue> out;
  for (const auto& item : as_array(v, what)) out.push_back(scope_value(item));
  return out;
}

// The compact form of a manifest: every listed command gets its "allow-<c>" and
// "deny-<c>" rule ("_" written as "-"); further rules (scope-only ones) are listed whole.
std::pair<std::string, PermissionManifest> read_manifest(const fs::path& path) {
  // Keys outside the five listed throw, and "name" is required. The name is returned beside the
  // manifest so the caller can key manifests by it.
  const json::Value root = read_json(path);
  const auto& o = as_object(root, path.string());
  reject_unknown_keys(o, {"name", "commands", "rules", "default", "sets"}, path.string());
  const std::string name = as_string(required(o, "name"), "name");
  PermissionManifest manifest;
  // "read_file" becomes rules "allow-read-file" and "deny-read-file". The command itself keeps its
  // underscores inside the rule.
  for (const auto& command : string_list(o, "commands")) {
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    PermissionRule allow;
    allow.identifier = "allow-" + dashed;
    allow.allowed_commands = {command};
    PermissionRule deny;
    deny.identifier = "deny-" + dashed;
    deny.denied_commands = {command};
    // A repeated identifier throws. For example, commands "a_b" and "a-b" both produce
    // "allow-a-b".
    for (auto* rule : {&allow, &deny}) {
      if (!manifest.rules.emplace(rule->identifier, *rule).second)
        throw Failed(path.string() + ": rule " + rule->identifier + " twice");
    }
  }
  // Explicit rules share the map with the generated ones, so one named like a generated rule, e.g.
  // "allow-x" beside command "x", also throws.
  if (const auto* rules = member(o, "rules")) {
    for (const auto& item : as_array(*rules, "rules")) {
      const auto& r = as_object(item, "rule");
      reject_unknown_keys(r, {"identifier", "description", "allow", "deny", "scope", "platforms", "version"}, path.string());
      PermissionRule rule;
      rule.identifier = as_string(required(r, "identifier"), "identifier");
      if (const auto* d = member(r, "description")) rule.description = as_string(*d, "description");
      rule.allowed_commands = string_list(r, "allow");
      rule.denied_commands = string_list(r, "deny");
      // "scope" may hold only "allow" and "deny", and each one that is present must be an array.
      if (const auto* scope = member(r, "scope")) {
        const auto& s = as_object(*scope, "scope");
        reject_unknown_keys(s, {"allow", "deny"}, path.string());
        if (const auto* a = member(s, "allow")) rule.allowed_scope = scope_list(*a, "scope.allow");
        if (const auto* d = member(s, "deny")) rule.denied_scope = scope_list(*d, "scope.deny");
      }
      // platforms stays unset when the key is absent, which differs from a present but empty list.
      if (member(r, "platforms")) rule.platforms = string_list(r, "platforms");
      if (const auto* v = member(r, "version")) rule.version = version_number(*v);
      if (!manifest.rules.emplace(rule.identifier, rule).second)
        throw Failed(path.string() + ": rule " + rule.identifier + " twice");
    }
  }
  // The default set is always named "default" and has an empty description.
  if (member(o, "default")) manifest.default_set = PermissionGroup{"default", "", string_list(o, "default")};
  if (const auto* sets = member(o, "sets")) {
    // Each set must be an object whose "members" list gives its contents. The JSON key becomes
    // both the map key and the group's identifier.
    for (const auto& [key, value] : as_object(*sets, "sets"))
      manifest.named_sets.emplace(std::string(key),
                                  PermissionGroup{std::string(key), "", string_list(as_object(value, "set"), "members")});
  }
  return {name, std::move(manifest)};
}

Capability read_capability(const fs::path& path) {
  const json::Value root = read_json(path);
  const auto& o = as_object(root, path.string());
  reject_unknown_keys(o, {"identifier", "description", "windows", "webviews", "local", "remote", "permissions"},
                      path.string());
  Capability c;
  c.identifier = as_string(required(o, "identifier"), "identifier");
  if (const auto* d = member(o, "description")) c.description = as_string(*d, "description");
  c.windows = string_list(o, "windows");
  c.webviews = string_list(o, "webviews");
  // local and remote_urls keep their defaults when their keys are absent; "remote" must be an
  // object holding "urls".
  if (const auto* local = member(o, "local")) c.local = as_bool(*local, "local");
  if (const auto* remote = member(o, "remote")) c.remote_urls = string_list(as_object(*remote, "remote"), "urls");
  c.permissions = string_list(o, "permissions");
  return c;
}

// Writes a ScopeValue back as C++ source that rebuilds it, the reverse of scope_value.
std::string scope_code(const ScopeValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "ScopeValue{}"; }
    std::string operator()(bool b) const { return std::string("ScopeValue{") + (b ? "true" : "false") + "}"; }
    std::string operator()(double d) const {
      std::ostringstream s;
      // 17 significant digits let any double read back exactly, e.g. 0.1 prints as
      // 0.10000000000000001.
      s.precision(17);
      s << "ScopeValue{" << d << "}";
      return s.str();
    }
    std::string operator()(const std::string& s) const { return "ScopeValue{std::string(" + literal(s) + ")}"; }
    std::string operator()(const ScopeValue::List& list) const {
      std::string out = "ScopeValue{ScopeValue::List{";
      // The trailing ", " is valid inside a C++ brace initializer, so no special case is needed
      // for the last item.
      for (const auto& item : list) out += scope_code(item) + ", ";
      return out + "}}";
    }
    std::string operator()(const ScopeValue::Map& map) const {
      std::string out = "ScopeValue{ScopeValue::Map{";
      for (const auto& [key, item] : map) out += "{" + literal(key) + ", " + scope_code(item) + "}, ";
      return out + "}}";
    }
  };
  return std::visit(Visitor{}, v.value);
}

std::string scope_list_code(const std::vector<ScopeValue>& list) {
  std::string out = "{";
  for (const auto& item : list) out += scope_code(item) + ", ";
  return out + "}";
}

}  // namespace

// Duplicate manifest names throw. Capabilities are kept in the order given, and
// resolve_capabilities merges them with the manifests; a resolution error throws Failed.
int generate_permissions(const std::vector<fs::path>& manifest_paths, const std::vector<fs::path>& capability_paths,
                         const std::string& ns, const fs::path& out_path) {
  std::map<std::string, PermissionManifest> manifests;
  for (const auto& path : manifest_paths) {
    auto [name, manifest] = read_manifest(path);
    if (!manifests.emplace(name, std::move(manifest)).second) throw Failed("manifest " + name + " twice");
  }
  std::vector<Capability> capabilities;
  for (const auto& path : capability_paths) capabilities.push_back(read_capability(path));
  auto resolved = kalo::shell::resolve_capabilities(manifests, capabilities);
  if (!resolved) throw Failed(resolved.error());

  std::ostringstream o;
  // There is no fingerprint check here: the text is rebuilt on every run, and write_if_changed
  // decides whether the file is touched.
  o << header("permissions", "the module manifests and the capability");
  o << "#include <map>\n#include <string>\n\n#include \"kalo/shell/permissions.hpp\"\n\nnamespace " << ns
    << " {\nnamespace {\n\nusing kalo::shell::GrantRow;\nusing kalo::shell::PermissionRule;\nusing kalo::shell::ScopeValue;\n\n";

  // Pattern lists shared by the rows, written once each.
  std::map<std::vector<std::string>, std::string> pattern_lists;
  // Rows with the same window or webview patterns share one array, keyed by the pattern texts.
  // Names count up in order of first use (patterns_0, patterns_1, …). Each array is written to o
  // at once, ahead of grant_rows, so it is declared before any row uses it.
  const auto list_name = [&pattern_lists, &o](const std::vector<kalo::shell::GlobPattern>& patterns) -> std::string {
    if (patterns.empty()) return "{}";
    std::vector<std::string> texts;
    for (const auto& p : patterns) texts.push_back(p.text());
    auto [it, inserted] = pattern_lists.emplace(texts, "patterns_" + std::to_string(pattern_lists.size()));
    if (inserted) o << "constexpr std::string_view " << it->second << "[] = " << string_list_code(texts) << ";\n";
    return it->second;
  };
  // Rows are collected apart from o so the pattern arrays that list_name writes meanwhile land
  // ahead of the row table.
  std::ostringstream rows;
  std::size_t row_count = 0;
  // Allowed grants are written first, then denied ones; each row carries its own denied flag.
  for (const bool denied : {false, true}) {
    const auto& table = denied ? resolved->denied_commands : resolved->allowed_commands;
    for (const auto& [key, grants] : table) {
      for (const auto& g : grants) {
        const bool remote = g.context.kind == kalo::shell::ExecutionContext::Kind::remote;
        const std::string windows = list_name(g.windows);
        const std::string webviews = list_name(g.webviews);
        // The URL column is the remote context's URL text, or "" for a local context.
        rows << "    {" << literal(key) << ", " << (denied ? "true" : "false") << ", kalo::shell::ExecutionContext::Kind::"
             << (remote ? "remote" : "local") << ", " << literal(remote ? g.context.url->text() : "") << ", " << windows
             << ", " << webviews << ", "
             << (g.scope ? std::to_string(*g.scope) + "ull" : std::string("std::nullopt")) << "},\n";
        ++row_count;
      }
    }
  }
  // With no rows the table is left out and "{}" is passed to build_resolved_set instead.
  if (row_count) o << "\nconstexpr GrantRow grant_rows[] = {\n" << rows.str() << "};\n";
  // Emits a helper that sets a rule's identifier and command lists; the generated code below fills
  // in the optional fields.
  o << "\nPermissionRule rule(const char* identifier, std::vector<std::string> allow, std::vector<std::string> deny) {\n"
    << "  PermissionRule r;\n  r.identifier = identifier;\n  r.allowed_commands = std::move(allow);\n"
    << "  r.denied_commands = std::move(deny);\n  return r;\n}\n\n}  // namespace\n\n";

  o << "std::map<std::string, kalo::shell::PermissionManifest> permission_manifests() {\n"
    << "  std::map<std::string, kalo::shell::PermissionManifest> all;\n";
  // permission_manifests() rebuilds every manifest at run time, in name order, through the same
  // fields read_manifest fills.
  for (const auto& [name, m] : manifests) {
    o << "  {\n    auto& m = all[" << literal(name) << "];\n";
    if (m.default_set)
      o << "    m.default_set = kalo::shell::PermissionGroup{" << literal(m.default_set->identifier) << ", "
        << literal(m.default_set->description) << ", " << string_list_code(m.default_set->members) << "};\n";
    for (const auto& [id, r] : m.rules) {
      // The chained assignment stores the rule and binds r to the stored element, so the following
      // lines change the map entry itself.
      o << "    {\n      auto& r = m.rules[" << literal(id) << "] = rule(" << literal(id) << ", "
        << string_list_code(r.allowed_commands) << ", " << string_list_code(r.denied_commands) << ");\n";
      if (r.description) o << "      r.description = " << literal(*r.description) << ";\n";
      if (r.allowed_scope) o << "      r.allowed_scope = std::vector<ScopeValue>" << scope_list_code(*r.allowed_scope) << ";\n";
      if (r.denied_scope) o << "      r.denied_scope = std::vector<ScopeValue>" << scope_list_code(*r.denied_scope) << ";\n";
      if (r.platforms) o << "      r.platforms = std::vector<std::string>" << string_list_code(*r.platforms) << ";\n";
      if (r.version) o << "      r.version = " << *r.version << "u;\n";
      // (void)r keeps an unused-variable warning away when a rule has none of the optional fields.
      o << "      (void)r;\n    }\n";
    }
    for (const auto& [id, set] : m.named_sets)
      o << "    m.named_sets[" << literal(id) << "] = kalo::shell::PermissionGroup{" << literal(set.identifier) << ", "
        << literal(set.description) << ", " << string_list_code(set.members) << "};\n";
    o << "  }\n";
  }
  o << "  return all;\n}\n\n";

  // resolved_permissions() passes a failed build_resolved_set straight back. Otherwise it adds the
  // global scopes, keyed by module name, and the command scopes, keyed by number.
  o << "kalo::Result<kalo::shell::ResolvedPermissionSet> resolved_permissions() {\n"
    << "  auto set = kalo::shell::build_resolved_set(" << (row_count ? "grant_rows" : "{}") << ", "
    << (resolved->check_app_commands ? "true" : "false") << ");\n  if (!set) return set;\n";
  for (const auto& [module, scope] : resolved->global_scopes)
    o << "  set->global_scopes[" << literal(module) << "] = {" << scope_list_code(scope.allow) << ", "
      << scope_list_code(scope.deny) << "};\n";
  for (const auto& [number, scope] : resolved->command_scopes)
    o << "  set->command_scopes[" << number << "ull] = {" << scope_list_code(scope.allow) << ", "
      << scope_list_code(scope.deny) << "};\n";
  o << "  return set;\n}\n\n}  // namespace " << ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

}  // namespace kalo::context_generator
