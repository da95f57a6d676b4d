// Inside of the GTK backend's application: the window table and what the
// signal handlers share. Main thread only, except where a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "kalo/shell/app.hpp"

namespace kalo::shell {

struct WindowRecord {
  App::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  bool own_pages = false;                       // the bridge is in its pages
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;  // event -> handler ids
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;  // for drags that a page starts
};

struct App::Impl {
  App* self = nullptr;
  ApplicationContext context;
  std::unique_ptr<Runtime> runtime;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  WindowEventHandler window_handler;
  SetupHook setup;
  WebKitWebContext* web_context = nullptr;
  std::string plugin_scripts;
  int exit_status = 0;
  // Things the shell keeps until the process ends (the tray icons).
  std::vector<std::shared_ptr<void>> kept;

  // The labels, readable from any thread; changed with `windows`.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;

  WindowRecord* find(std::string_view label);
  Result<WindowRecord*> create_window(const WindowSettings& settings);
  void forget_window(WindowRecord& record);
  void handle_message(WindowRecord& record, JSCValue* message, WebKitScriptMessageReply* reply);
  void route(Invocation& invocation, WindowRecord& record);
  bool handle_builtin(std::string_view module, std::string_view command, Invocation& invocation,
                      WindowRecord& record);
  void deliver(WindowRecord& record, std::string_view event, std::string_view payload_json);
  void deliver_all(std::string_view event, std::string_view payload_json);
};

}  // namespace kalo::shell
