// `configuration`: the shell configuration and the program's description as
// the code that builds the ShellConfiguration record.
#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generator.hpp"
#include "kalo/support/ascii.hpp"

namespace kalo::context_generator {

namespace json = kalo::json;

namespace {

// Seventeen significant digits let any double print back to the same value. Text without '.' or
// 'e' gets ".0" appended, so 800 becomes "800.0", and the emitted literal is a double rather than
// an int.
std::string number_code(const json::Value& v, std::string_view what) {
  if (!v.is_number()) throw Failed(std::string(what) + " must be a number");
  std::ostringstream s;
  s.precision(17);
  s << *v.as_double();
  std::string text = s.str();
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string bool_code(const json::Value& v, std::string_view what) {
  return as_bool(v, what) ? "true" : "false";
}

// Each capital becomes '_' plus its lower case, so "minWidth" gives "min_width" and
// "dragDropEnabled" gives "drag_drop_enabled"; a leading capital would give a leading '_'.
std::string camel_to_snake(std::string_view camel) {
  std::string out;
  for (const char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += kalo::ascii_lower(c);
    } else {
      out += c;
    }
  }
  return out;
}

// Window keys by the kind of value they take; every other key is refused.
const std::vector<std::string_view> kWindowSwitches = {
    "create", "visible", "focus", "focusable", "resizable", "maximizable", "minimizable", "closable", "decorations",
    "shadow", "dragDropEnabled", "allowLinkPreview", "center", "fullscreen", "maximized", "transparent",
    "alwaysOnBottom", "alwaysOnTop", "visibleOnAllWorkspaces", "contentProtected", "skipTaskbar", "hiddenTitle",
    "acceptFirstMouse", "incognito", "zoomHotkeysEnabled", "browserExtensionsEnabled", "useHttpsScheme",
    "javascriptDisabled", "disableInputAccessoryView"};
// window_code treats the required and optional lists alike, and nothing checks that width or
// height is present.
const std::vector<std::string_view> kWindowNumbers = {"width", "height"};
const std::vector<std::string_view> kWindowOptionalNumbers = {"x", "y", "minWidth", "minHeight", "maxWidth", "maxHeight"};
const std::vector<std::string_view> kWindowTexts = {"label", "url", "title"};
const std::vector<std::string_view> kWindowOptionalTexts = {
    "userAgent", "windowClassname", "tabbingIdentifier", "additionalBrowserArgs", "parent", "proxyUrl", "dataDirectory",
    "dataStoreIdentifier"};

// Linear search; the lists hold at most a few dozen keys.
bool listed(const std::vector<std::string_view>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Emits one braced block per window so that each local w stays separate. Assignments follow the
// key order of the JSON object, and each member name is the snake form of the key. Any key outside
// these lists throws, which stops the whole generation.
std::string window_code(const json::Object& w) {
  std::ostringstream o;
  o << "  {\n    kalo::shell::WindowSettings w;\n";
  for (const auto& [name, v] : w) {
    const std::string_view key = name;
    const std::string field = camel_to_snake(key);
    if (listed(kWindowSwitches, key)) {
      o << "    w." << field << " = " << bool_code(v, key) << ";\n";
    } else if (listed(kWindowNumbers, key) || listed(kWindowOptionalNumbers, key)) {
      o << "    w." << field << " = " << number_code(v, key) << ";\n";
    } else if (listed(kWindowTexts, key) || listed(kWindowOptionalTexts, key)) {
      o << "    w." << field << " = " << literal(as_string(v, key)) << ";\n";
    } else if (key == "devtools") {
      o << "    w.devtools = " << bool_code(v, key) << ";\n";
    } else if (key == "titleBarStyle") {
      const std::string style = as_string(v, key);
      // The text becomes an enumerator name verbatim, so it is checked against the three known
      // names before being emitted.
      if (style != "visible" && style != "transparent" && style != "overlay") throw Failed("bad titleBarStyle " + style);
      o << "    w.title_bar_style = kalo::shell::TitleBarStyle::" << style << ";\n";
    } else if (key == "theme") {
      const std::string theme = as_string(v, key);
      if (theme != "light" && theme != "dark") throw Failed("bad theme " + theme);
      o << "    w.theme = kalo::shell::WindowTheme::" << theme << ";\n";
    } else {
      throw Failed("window setting \"" + std::string(key) + "\" is not known");
    }
  }
  // The block refers to c, the local that generate_configuration opens in the emitted
  // shell_configuration function.
  o << "    c.windows.push_back(std::move(w));\n  }\n";
  return o.str();
}

// For {"x": 180, "y": 170} the result is "{180.0, 170.0}"; errors in either number are reported
// under what, not under "x" or "y".
std::string position_code(const json::Object& o, std::string_view what) {
  return "{" + number_code(required(o, "x"), what) + ", " + number_code(required(o, "y"), what) + "}";
}

}  // namespace

// Writes one source file holding shell_configuration(), which rebuilds the record from
// assignments, followed by three constants from the program description. Keys absent from the JSON
// emit no assignment and leave the record's defaults.
int generate_configuration(const fs::path& config_path, const fs::path& program_path, const std::string& ns,
                           const fs::path& out_path) {
  const json::Value root = read_json(config_path);
  const auto& c = as_object(root, config_path.string());
  reject_unknown_keys(c, {"productName", "version", "identifier", "build", "app", "bundle", "plugins"},
                      config_path.string());
  std::ostringstream o;
  o << header("configuration", config_path.filename().generic_string() + " and " + program_path.filename().generic_string());
  o << "#include \"kalo/shell/context.hpp\"\n\nnamespace " << ns << " {\n\n"
    << "kalo::shell::ShellConfiguration shell_configuration() {\n  kalo::shell::ShellConfiguration c;\n";
  if (const auto* v = member(c, "productName")) o << "  c.product_name = " << literal(as_string(*v, "productName")) << ";\n";
  if (const auto* v = member(c, "version")) o << "  c.version = " << literal(as_string(*v, "version")) << ";\n";
  // The identifier is emitted unconditionally and is the only top-level key read through required.
  o << "  c.identifier = " << literal(as_string(required(c, "identifier"), "identifier")) << ";\n";
  if (const auto* b = member(c, "build")) {
    const auto& build = as_object(*b, "build");
    reject_unknown_keys(build, {"devUrl", "pageFolder"}, "build");
    if (const auto* v = member(build, "devUrl")) o << "  c.dev_server_url = " << literal(as_string(*v, "devUrl")) << ";\n";
    if (const auto* v = member(build, "pageFolder")) o << "  c.page_folder = " << literal(as_string(*v, "pageFolder")) << ";\n";
  }
  if (const auto* a = member(c, "app")) {
    const auto& app = as_object(*a, "app");
    reject_unknown_keys(app, {"windows", "security", "globalScriptInterface", "macosPrivateApi", "enableWindowMenu"}, "app");
    // Windows keep their array order, each in its own block.
    if (const auto* windows = member(app, "windows"))
      for (const auto& w : as_array(*windows, "windows")) o << window_code(as_object(w, "window"));
    if (const auto* v = member(app, "globalScriptInterface"))
      o << "  c.global_script_interface = " << bool_code(*v, "globalScriptInterface") << ";\n";
    if (const auto* v = member(app, "macosPrivateApi")) o << "  c.macos_private_api = " << bool_code(*v, "macosPrivateApi") << ";\n";
    if (const auto* v = member(app, "enableWindowMenu")) o << "  c.enable_window_menu = " << bool_code(*v, "enableWindowMenu") << ";\n";
    if (const auto* s = member(app, "security")) {
      const auto& security = as_object(*s, "security");
      reject_unknown_keys(security, {"csp", "devCsp", "capabilities", "assetProtocol", "freezePrototype"}, "security");
      // A null csp or devCsp is skipped like an absent one; any other value that is not text
      // throws in as_string.
      for (const auto& [key, field] : {std::pair{"csp", "content_security_policy"}, std::pair{"devCsp", "dev_content_security_policy"}}) {
        if (const auto* v = member(security, key); v && !v->is_null())
          o << "  c.security." << field << " = " << literal(as_string(*v, key)) << ";\n";
      }
      if (member(security, "capabilities"))
        o << "  c.security.capabilities = " << string_list_code(string_list(security, "capabilities")) << ";\n";
      // assetProtocol is not passed through reject_unknown_keys, so keys other than enable and
      // scope are ignored.
      if (const auto* p = member(security, "assetProtocol")) {
        const auto& protocol = as_object(*p, "assetProtocol");
        if (const auto* v = member(protocol, "enable")) o << "  c.security.asset_protocol_enabled = " << bool_code(*v, "enable") << ";\n";
        if (member(protocol, "scope"))
          o << "  c.security.asset_protocol_scope = " << string_list_code(string_list(protocol, "scope")) << ";\n";
      }
      if (const auto* v = member(security, "freezePrototype")) o << "  c.security.freeze_prototype = " << bool_code(*v, "freezePrototype") << ";\n";
    }
  }
  if (const auto* b = member(c, "bundle")) {
    const auto& bundle = as_object(*b, "bundle");
    reject_unknown_keys(bundle, {"active", "targets", "icon", "macOS"}, "bundle");
    if (const auto* v = member(bundle, "active")) o << "  c.bundle.active = " << bool_code(*v, "active") << ";\n";
    // targets is emitted only when it is a list; any other value is skipped without an error.
    if (const auto* v = member(bundle, "targets"); v && v->is_array())
      o << "  c.bundle.targets = " << string_list_code(string_list(bundle, "targets")) << ";\n";
    // c.bundle.icons is assigned whether or not the bundle has an "icon" key.
    o << "  c.bundle.icons = " << string_list_code(string_list(bundle, "icon")) << ";\n";
    if (const auto* m = member(bundle, "macOS")) {
      const auto& macos = as_object(*m, "macOS");
      reject_unknown_keys(macos, {"minimumSystemVersion", "dmg"}, "macOS");
      if (const auto* v = member(macos, "minimumSystemVersion"))
        o << "  c.bundle.macos.minimum_system_version = " << literal(as_string(*v, "minimumSystemVersion")) << ";\n";
      if (const auto* d = member(macos, "dmg")) {
        const auto& dmg = as_object(*d, "dmg");
        reject_unknown_keys(dmg, {"windowSize", "appPosition", "applicationFolderPosition"}, "dmg");
        if (const auto* v = member(dmg, "windowSize")) {
          const auto& size = as_object(*v, "windowSize");
          o << "  c.bundle.macos.disk_image.window_size = {" << number_code(required(size, "width"), "width") << ", "
            << number_code(required(size, "height"), "height") << "};\n";
        }
        if (const auto* v = member(dmg, "appPosition"))
          o << "  c.bundle.macos.disk_image.app_position = " << position_code(as_object(*v, "appPosition"), "appPosition") << ";\n";
        if (const auto* v = member(dmg, "applicationFolderPosition"))
          o << "  c.bundle.macos.disk_image.applications_folder_position = "
            << position_code(as_object(*v, "applicationFolderPosition"), "applicationFolderPosition") << ";\n";
      }
    }
  }
  if (const auto* p = member(c, "plugins")) {
    // Each plugin's value is written back to JSON text and stored as a string literal, so the
    // shell receives that plugin's settings unparsed.
    for (const auto& [key, value] : as_object(*p, "plugins"))
      o << "  c.plugin_settings[" << literal(key) << "] = " << literal(json::write(value)) << ";\n";
  }
  o << "  return c;\n}\n\n";

  // The program file is read only after the configuration has been fully emitted, so errors in the
  // configuration are reported first.
  const json::Value program_root = read_json(program_path);
  const auto& program = as_object(program_root, program_path.string());
  reject_unknown_keys(program, {"name", "authors", "description"}, program_path.string());
  // A const variable at namespace scope has internal linkage unless an earlier extern declaration
  // exists, so the extern lines give the constexpr definitions external linkage.
  o << "extern const std::string_view package_authors;\nextern const std::string_view package_description;\n"
    << "extern const std::string_view program_name;\n"
    << "constexpr std::string_view package_authors = " << literal(as_string(required(program, "authors"), "authors")) << ";\n"
    << "constexpr std::string_view package_description = " << literal(as_string(required(program, "description"), "description"))
    << ";\n"
    << "constexpr std::string_view program_name = " << literal(as_string(required(program, "name"), "name")) << ";\n\n}  // namespace "
    << ns << "\n";
  write_if_changed(out_path, o.str());
  // Failures leave as thrown Failed exceptions, so the return value is 0 whenever the function
  // returns.
  return 0;
}

}  // namespace kalo::context_generator
