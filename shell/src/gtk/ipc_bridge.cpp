// The native end of the IPC bridge: a page's message becomes an Invocation,
// passes the permission check and goes to a built-in module, a plug-in or the
// program's command handler.
#include <gtk/gtk.h>

#include <string>

#include "app_impl.hpp"
#include "../context/bridge_script.hpp"
#include "../context/page_address.hpp"
#include "kalo/shell/dispatch.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/support/json.hpp"

namespace kalo::shell {
namespace {

// Target name under which this file's log records appear.
constexpr std::string_view kLogTarget = "kalo_shell::ipc";

// Hands the answer back to the page's pending promise. WebKit objects are
// touched on the main thread only.
class ReplySink final : public Resolver::Sink {
 public:
  // Takes its own reference on both the reply and the JavaScript context, which the destructor
  // gives back.
  ReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(gtk::webkit().webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}

  // The last Resolver copy may be dropped on a worker thread, so the references are then released
  // by a task queued to the main thread.
  ~ReplySink() override {
    auto release = [reply = reply_, context = context_] {
      gtk::webkit().webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      release();
    } else {
      dispatch(release);
    }
  }

  void answer(bool ok, std::string json) override {
    // The JSON text is inserted unchanged, so json must already be valid JSON; e.g. ok true and
    // json 42 give {"ok":true,"value":42}.
    std::string envelope = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + json + "}";
    // The queued task holds references of its own, so it stays valid even if this sink is
    // destroyed before the task runs; the task drops them after returning the value.
    auto* reply = gtk::webkit().webkit_script_message_reply_ref(reply_);
    auto* context = static_cast<JSCContext*>(g_object_ref(context_));
    dispatch([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = gtk::webkit().jsc_value_new_string(context, envelope.c_str());
      gtk::webkit().webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      gtk::webkit().webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Empty when the property is absent or not a string; a number is not turned into text.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = gtk::webkit().jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && gtk::webkit().jsc_value_is_string(value)) {
    char* chars = gtk::webkit().jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// Empty unless the property is an array; each element is read as a 32-bit integer and keeps only
// its low eight bits, so 256 becomes 0 and -1 becomes 255.
std::optional<std::vector<unsigned char>> byte_property(JSCValue* object, const char* name) {
  JSCValue* value = gtk::webkit().jsc_value_object_get_property(object, name);
  std::optional<std::vector<unsigned char>> bytes;
  if (value != nullptr && gtk::webkit().jsc_value_is_array(value)) {
    JSCValue* length = gtk::webkit().jsc_value_object_get_property(value, "length");
    const auto count = static_cast<guint>(gtk::webkit().jsc_value_to_int32(length));
    g_object_unref(length);
    bytes.emplace();
    bytes->reserve(count);
    for (guint i = 0; i < count; ++i) {
      JSCValue* element = gtk::webkit().jsc_value_object_get_property_at_index(value, i);
      bytes->push_back(static_cast<unsigned char>(gtk::webkit().jsc_value_to_int32(element)));
      g_object_unref(element);
    }
  }
  if (value != nullptr) g_object_unref(value);
  return bytes;
}

// A view that has no URI yet counts as not the program's own.
bool is_own_page(WebKitWebView* view) {
  const char* uri = gtk::webkit().webkit_web_view_get_uri(view);
  return uri != nullptr && gtk::is_own_page_uri(uri);
}

// Arguments of a built-in command, as a JSON tree; empty object for raw bytes.
kalo::json::Value arguments_of(const Invocation& invocation) {
  // Raw bodies and JSON that does not parse both yield an empty object, so a built-in then rejects
  // its arguments as missing.
  if (invocation.body.raw) return kalo::json::Object{};
  auto parsed = kalo::json::parse(invocation.body.json);
  return parsed ? std::move(parsed).value() : kalo::json::Value(kalo::json::Object{});
}

}  // namespace

void App::Impl::handle_message(WindowRecord& record, JSCValue* message, WebKitScriptMessageReply* reply) {
  // Made first, so every early return below still answers the page's pending promise.
  Resolver resolver(std::make_shared<ReplySink>(reply, gtk::webkit().jsc_value_get_context(message)));
  if (!gtk::webkit().jsc_value_is_object(message)) {
    resolver.reject("the IPC message is not an object");
    return;
  }
  auto command = string_property(message, "cmd");
  if (!command) {
    resolver.reject("the IPC message names no command");
    return;
  }
  // Only the program's own pages may talk to the native side; a web page that a
  // shell window was navigated to is refused whatever the command.
  if (!is_own_page(record.view)) {
    log(LogLevel::warn, kLogTarget, "refused " + *command + " from a page outside the program");
    resolver.reject(kCommandNotAllowed);
    return;
  }

  Invocation invocation;
  invocation.command = *command;
  invocation.window_label = record.label;
  invocation.webview_label = record.label;
  invocation.resolver = resolver;
  // A "raw" array makes a byte body; otherwise "args" is taken as JSON text, and "{}" when it is
  // absent or not a string.
  if (auto bytes = byte_property(message, "raw")) {
    invocation.body.raw = true;
    invocation.body.bytes = std::move(*bytes);
  } else {
    invocation.body.json = string_property(message, "args").value_or("{}");
  }

  // Own pages are checked as built-in origin, with the window's label given for both the window
  // and its web view.
  auto permitted = context.permissions.check(invocation.command, PageOrigin::built_in(), record.label, record.label);
  if (!permitted) {
    log(LogLevel::debug, kLogTarget, "refused " + invocation.command + " for window " + record.label);
    resolver.reject(permitted.error());
    return;
  }
  route(invocation, record);
}

void App::Impl::route(Invocation& invocation, WindowRecord& record) {
  const Resolver resolver = invocation.resolver;  // the handler may move the invocation away
  // The command is copied for the same reason: the not-found answer at the end needs its text.
  const std::string command = invocation.command;
  bool handled = false;
  // The prefix is followed by module|name; e.g. a rest of event|listen gives module event and name
  // listen, and a rest without a bar is answered as not found.
  if (std::string_view(command).starts_with(kPluginCommandPrefix)) {
    const std::string_view rest = std::string_view(command).substr(kPluginCommandPrefix.size());
    const auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      const std::string_view module = rest.substr(0, bar);
      const std::string_view name = rest.substr(bar + 1);
      // Built-in modules are tried first, so a plug-in named like one gets only the commands the
      // built-in does not handle; among plug-ins of that name, the first that handles the command
      // ends the search.
      handled = handle_builtin(module, name, invocation, record);
      for (auto& plugin : plugins) {
        if (handled) break;
        if (plugin->name() == module) handled = plugin->handle(name, invocation, *self);
      }
    }
  } else if (handler) {
    handled = handler(invocation, *self);
  }
  // Also reached when no command handler is set.
  if (!handled) resolver.reject(command_not_found_text(command));
}

// Returns true once it has answered the command, rejections included; false leaves the command to
// the plug-ins.
bool App::Impl::handle_builtin(std::string_view module, std::string_view command, Invocation& invocation,
                               WindowRecord& record) {
  const Resolver& resolver = invocation.resolver;
  if (module == "event") {
    const kalo::json::Value args = arguments_of(invocation);
    const kalo::json::Value* event = args.find("event");
    if (command == "listen" || command == "unlisten") {
      const kalo::json::Value* id = args.find("handler");
      if (event == nullptr || !event->is_string()) {
        resolver.reject(invalid_argument_text(invocation.command, "event", "missing or not a text"));
        return true;
      }
      if (id == nullptr || !id->as_int64()) {
        resolver.reject(invalid_argument_text(invocation.command, "handler", "missing or not a whole number"));
        return true;
      }
      if (command == "listen") {
        // The ids form a set, so listening twice with the same id keeps one entry.
        record.listeners[*event->as_string()].insert(*id->as_int64());
        // Events held under this name since the load are delivered now, oldest first.
        release_held(record, *event->as_string());
      } else if (auto found = record.listeners.find(*event->as_string()); found != record.listeners.end()) {
        found->second.erase(*id->as_int64());
        // An event left with no handler is dropped from the map; unlistening an unknown event or
        // id still resolves null.
        if (found->second.empty()) record.listeners.erase(found);
      }
      // listen answers with the handler id as a JSON number.
      resolver.resolve_json(command == "listen" ? std::to_string(*id->as_int64()) : "null");
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      if (event == nullptr || !event->is_string()) {
        resolver.reject(invalid_argument_text(invocation.command, "event", "missing or not a text"));
        return true;
      }
      const kalo::json::Value* target = args.find("target");
      if (command == "emit_to" && (target == nullptr || !target->is_string())) {
        resolver.reject(invalid_argument_text(invocation.command, "target", "missing or not a text"));
        return true;
      }
      const kalo::json::Value* payload = args.find("payload");
      // The payload is written back to JSON text; a missing payload sends null.
      const std::string payload_json = payload != nullptr ? kalo::json::write(*payload) : "null";
      if (command == "emit") {
        deliver_all(*event->as_string(), payload_json);
      } else if (WindowRecord* window = find(*target->as_string()); window != nullptr) {
        // A label that names no window reaches no one; that is no error.
        deliver(*window, *event->as_string(), payload_json);
      }
      resolver.resolve_json("null");
      return true;
    }
    return false;
  }
  if (module == "window") {
    auto* window = GTK_WINDOW(record.window);
    if (command == "show") {
      gtk_widget_show(record.window);
    } else if (command == "hide") {
      gtk_widget_hide(record.window);
    } else if (command == "start_dragging") {
      // Without a recorded press there is nothing to start the drag from.
      if (!record.last_press) {
        resolver.reject("no mouse press to drag the window with");
        return true;
      }
      const auto& press = *record.last_press;
      // The press's root coordinates are truncated to whole pixels.
      gtk_window_begin_move_drag(window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                 static_cast<gint>(press.y_root), press.time);
    } else if (command == "internal_toggle_maximize") {
      // A window of fixed size keeps it: maximizing would resize it.
      if (!gtk_window_get_resizable(window)) {
        // nothing to toggle
      } else if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else {
      return false;
    }
    // Each window command that was carried out resolves null.
    resolver.resolve_json("null");
    return true;
  }
  // Each app command resolves with a JSON string; an unknown name falls through to the plug-ins.
  if (module == "app") {
    if (command == "name") {
      resolver.resolve(context.package.name);
    } else if (command == "version") {
      resolver.resolve(context.package.version.to_string());
    } else if (command == "identifier") {
      resolver.resolve(context.configuration.identifier);
    } else if (command == "shell_version") {
      resolver.resolve(std::string(kShellVersion));
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace kalo::shell
