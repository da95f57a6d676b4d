// Inside of the GTK backend's application: the window table and what the
// signal handlers share. Main thread only, except where a member says otherwise.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <deque>
#include <functional>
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
#include "webkit_on_demand.hpp"

namespace kalo::shell {

struct WindowRecord {
  App::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* holder = nullptr;                  // the box in the window that the view goes into
  WebKitWebView* view = nullptr;                // made at the first show, with the page
  WebKitUserContentManager* content = nullptr;  // made and owned by the view
  WindowSettings settings;                      // as created; the view takes its web settings
  bool own_pages = false;                       // the bridge is in its pages
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;  // event -> handler ids
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;  // for drags that a page starts

  // The page loads when the window is first shown (page_load.cpp): a window that
  // nobody sees starts none of WebKit's processes. Until then `page_uri` is what
  // it will load, and events to it are dropped. From the load on, events that
  // find no listener are held, in order, until the page listens for them or has
  // settled after loading.
  enum class Page { waiting, holding, loaded };
  Page page = Page::waiting;
  std::string page_uri;
  struct HeldEvent {
    std::string event;
    std::string payload_json;
  };
  std::deque<HeldEvent> held;
  guint settle_source = 0;  // ends the holding once the loaded page has settled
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
  WebKitWebContext* web_context = nullptr;  // made with the first view: it starts WebKit's network process
  std::string plugin_scripts;
  int exit_status = 0;
  // Until the setup hook has run, a shown window waits with its page: the hook
  // may hide it again (the updater hides its window), and then nothing loads.
  bool setup_pending = true;
  // Windows that were not shown for want of a web view; each is reported once.
  std::set<std::string, std::less<>> refused_windows;
  // Things the shell keeps until the process ends (the tray icons).
  std::vector<std::shared_ptr<void>> kept;
  // Run on the main thread once the loop has ended, before the process ends.
  std::vector<std::function<void()>> before_exit;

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

  Status make_view(WindowRecord& record);  // window.cpp

  // page_load.cpp
  // Before a window is shown: its web view is made (or WebKit opened, for a
  // window about to be created shown); a failure is reported and the window
  // stays hidden (or is not created).
  Status may_show(WindowRecord& record);
  Status may_create_shown(const WindowSettings& settings);
  void report_refused(std::string_view label, const std::string& reason);
  bool serves_own_pages(WebKitWebView* view) const;  // app.cpp
  WebKitWebContext* ensure_web_context();
  void page_shown(WindowRecord& record);
  Status load_page(WindowRecord& record);
  void load_shown_pages();
  void page_finished(WindowRecord& record);
  void hold(WindowRecord& record, std::string_view event, std::string_view payload_json);
  void release_held(WindowRecord& record, std::string_view event);
  void stop_holding(WindowRecord& record);
  void deliver_all(std::string_view event, std::string_view payload_json);
};

}  // namespace kalo::shell
