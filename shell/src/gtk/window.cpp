/*
 * Manages each application window. Window calls go through with_record, which runs them against
 * the WindowRecord that App::Impl keeps in its windows map, keyed by label, either at once on the
 * main thread or after dispatching them there. create_window builds the GTK window with an empty
 * box where the web view will go, and wires the window's signals. make_view later fills that box
 * with a WebKit view through the on-demand function table, and adds the bridge script and message
 * handler only for the program's own pages. Every signal gets the record's address as its data, so
 * forget_window disconnects them all before the record is erased. The record's page state decides
 * whether scripts and events run, are held or are dropped.
 */
#include <gtk/gtk.h>

#include <string>

#include "app_impl.hpp"
#include "../context/bridge_script.hpp"
#include "../context/page_address.hpp"
#include "kalo/shell/dispatch.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/support/quote.hpp"

namespace kalo::shell {
namespace {

constexpr std::string_view kLogTarget = "kalo_shell::window";

// Runs op on the window's record: at once on the main thread, else handed to it.
Status with_record(App* app, const std::string& label, std::function<Status(WindowRecord&)> op) {
  // On the main thread the op's own Status, or the missing-window error, comes back to the caller.
  // From any other thread the op is queued and success is returned at once, so its Status is
  // discarded and a window gone by then is silently skipped. The label is captured by value
  // because the caller's string may not outlive the dispatch.
  if (on_main_thread()) {
    WindowRecord* record = app->impl().find(label);
    if (record == nullptr) return fail("no window labelled " + kalo::quoted(label));
    return op(*record);
  }
  dispatch([app, label, op = std::move(op)] {
    if (WindowRecord* record = app->impl().find(label)) (void)op(*record);
  });
  return success();
}

// Returning TRUE stops GTK from destroying the window. With no handler the close always goes
// ahead; otherwise the handler may set prevent_close on the event it is given.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  App::Impl& impl = *record->impl;
  if (!impl.window_handler) return FALSE;
  WindowEvent event{WindowEvent::Kind::close_requested, false};
  impl.window_handler(Window(*impl.self, record->label), event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  App::Impl& impl = *record->impl;
  // The label is copied first because forget_window erases the record, and the handler still needs
  // the name afterwards.
  const std::string label = record->label;
  impl.forget_window(*record);  // `record` is gone from here on
  if (impl.window_handler) {
    WindowEvent event{WindowEvent::Kind::destroyed, false};
    impl.window_handler(Window(*impl.self, label), event);
  }
  // Without a window left there is nothing to quit from.
  if (impl.windows.empty()) impl.self->exit(0);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // Root coordinates and the event time are kept with the button, so later code can act on the
  // latest press even though the press itself goes on to the page.
  record->last_press = WindowRecord::Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;  // the page still gets the press
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // This only logs: the view stays in place, and any reason other than a crash gets the second
  // wording.
  log(LogLevel::error, kLogTarget,
      "the page process of window " + record->label +
          (reason == WEBKIT_WEB_PROCESS_CRASHED ? " crashed" : " ended (memory limit or request)"));
}

// A new document starts with no listeners: the old page's handlers are gone.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // Listeners are dropped when the new document commits, before any of its scripts can register
  // fresh ones; only a finished load calls page_finished.
  if (event == WEBKIT_LOAD_COMMITTED) record->listeners.clear();
  if (event == WEBKIT_LOAD_FINISHED) record->impl->page_finished(*record);
}

// The first show loads the page.
void on_show(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  // Runs on every show; page_shown is what tells the first show from later ones.
  record->impl->page_shown(*record);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->impl->handle_message(*record, message, reply);
  // TRUE tells WebKit the message is taken here, and handle_message owns answering it through
  // reply.
  return TRUE;
}

// Applied once, before the window is first shown.
void apply_settings(GtkWindow* window, const WindowSettings& s) {
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(s.width), static_cast<gint>(s.height));
  gtk_window_set_resizable(window, s.resizable);
  gtk_window_set_decorated(window, s.decorations);
  gtk_window_set_deletable(window, s.closable);
  gtk_window_set_keep_above(window, s.always_on_top);
  gtk_window_set_keep_below(window, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
  gtk_window_set_focus_on_map(window, s.focus);
  gtk_window_set_accept_focus(window, s.focusable);
  // Centering happens only when asked for; an explicit place needs both x and y, so one coordinate
  // alone is ignored.
  if (s.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (s.x && s.y) gtk_window_move(window, static_cast<gint>(*s.x), static_cast<gint>(*s.y));
  GdkGeometry limits{};
  int hints = 0;
  // A missing side of a limit takes a neutral bound. For example, min_width 300 with no min_height
  // sets a minimum of 300 by 0, and a max_width of 800 alone gives 800 by G_MAXINT16.
  if (s.min_width || s.min_height) {
    limits.min_width = static_cast<gint>(s.min_width.value_or(0));
    limits.min_height = static_cast<gint>(s.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width || s.max_height) {
    limits.max_width = static_cast<gint>(s.max_width.value_or(G_MAXINT16));
    limits.max_height = static_cast<gint>(s.max_height.value_or(G_MAXINT16));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &limits, static_cast<GdkWindowHints>(hints));
  // Maximize and fullscreen come after the size hints, so the hints are already set when the state
  // changes.
  if (s.maximized) gtk_window_maximize(window);
  if (s.fullscreen) gtk_window_fullscreen(window);
}

void apply_icon(GtkWindow* window, const std::optional<IconImage>& icon) {
  // The pixel buffer must hold exactly width × height RGBA bytes. A 16×16 icon needs 1024; any
  // other size means no icon is set.
  if (!icon || icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) return;
  // The pixels stay in the program's read-only data; the buffer only points at them.
  GBytes* bytes = g_bytes_new_static(icon->rgba.data(), icon->rgba.size());
  // Eight-bit RGB with alpha, and a row stride of width × 4 with no padding, matching the size
  // check above.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  gtk_window_set_icon(window, pixbuf);
  // Only this function's own references are dropped here; the window keeps its own reference to
  // the icon.
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace

// ---- Window ---------------------------------------------------------------

Status Window::show() const {
  // may_show can refuse, but its error only reaches the caller on the main thread, as with every
  // with_record call.
  return with_record(app_, label_, [](WindowRecord& r) {
    if (auto ready = r.impl->may_show(r); !ready) return ready;
    gtk_widget_show(r.window);
    return success();
  });
}

Status Window::hide() const {
  return with_record(app_, label_, [](WindowRecord& r) {
    gtk_widget_hide(r.window);
    return success();
  });
}

Status Window::focus() const {
  return with_record(app_, label_, [](WindowRecord& r) {
    if (auto ready = r.impl->may_show(r); !ready) return ready;
    // Present both maps the window and asks for focus, unlike show.
    gtk_window_present(GTK_WINDOW(r.window));
    return success();
  });
}

Status Window::is_visible(bool& visible) const {
  // The answer is written into visible synchronously, so the call must not be queued: off the main
  // thread with_record would return before the op had run.
  if (!on_main_thread()) return fail("window state is read on the main thread");
  return with_record(app_, label_, [&visible](WindowRecord& r) {
    visible = gtk_widget_get_visible(r.window);
    return success();
  });
}

Status Window::navigate(std::string url) const {
  // The address is checked on the caller's thread, so a bad URL fails at once on any thread.
  auto address = gtk::page_address(url);
  if (!address) return fail(address.error());
  return with_record(app_, label_, [uri = std::move(address->uri)](WindowRecord& r) {
    // The URI is stored in every case, so the first show, or a later reload, uses the newest
    // address.
    r.page_uri = uri;
    // A page not loaded yet loads the new address when its window is first shown.
    if (r.page == WindowRecord::Page::waiting) return success();
    gtk::webkit().webkit_web_view_load_uri(r.view, r.page_uri.c_str());
    return success();
  });
}

Status Window::evaluate(std::string script) const {
  return with_record(app_, label_, [script = std::move(script)](WindowRecord& r) {
    if (r.page == WindowRecord::Page::waiting) return success();  // no page to run it in, as for events
    // Fire-and-forget: there is no callback, and script errors are not reported.
    gtk::webkit().webkit_web_view_evaluate_javascript(r.view, script.c_str(), static_cast<gssize>(script.size()),
                                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    return success();
  });
}

void Window::evaluate_async(std::string function_body, std::function<void(Result<std::string>)> done) const {
  using Done = std::function<void(Result<std::string>)>;
  // The callback is shared so that both the failure path below and WebKit's completion can reach
  // it. Each new shared_ptr copy is heap-allocated to travel as gpointer, and the unique_ptr in
  // the completion frees it.
  auto shared_done = std::make_shared<Done>(std::move(done));
  auto started = with_record(app_, label_, [body = std::move(function_body), shared_done](WindowRecord& r) {
    if (r.page == WindowRecord::Page::waiting) {
      (*shared_done)(fail("the page of window " + kalo::quoted(r.label) + " is not loaded: the window was never shown"));
      return success();
    }
    auto* callback = new std::shared_ptr<Done>(shared_done);
    gtk::webkit().webkit_web_view_call_async_javascript_function(
        r.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Done>> finish(static_cast<std::shared_ptr<Done>*>(data));
          GError* error = nullptr;
          JSCValue* value = gtk::webkit().webkit_web_view_call_async_javascript_function_finish(
              gtk::as_web_view(source), result, &error);
          if (value == nullptr) {
            // An error without a GError still yields a failure, with a generic message.
            std::string text = error != nullptr ? error->message : "the script failed";
            if (error != nullptr) g_error_free(error);
            (**finish)(fail(std::move(text)));
            return;
          }
          // An undefined result, or a value that jsc_value_to_json cannot turn into text, is
          // reported as "null".
          std::string json = "null";
          if (!gtk::webkit().jsc_value_is_undefined(value)) {
            if (char* text = gtk::webkit().jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          (**finish)(std::move(json));
        },
        callback);
    return success();
  });
  // Reached only when with_record itself fails, which happens on the main thread when no window
  // has the label.
  if (!started) (*shared_done)(fail(started.error()));
}

Status Window::emit(std::string event, std::string payload_json) const {
  return with_record(app_, label_, [event = std::move(event), payload = std::move(payload_json)](WindowRecord& r) {
    // deliver decides, from the page state and the listeners, whether the event runs, is held or
    // is dropped.
    r.impl->deliver(r, event, payload);
    return success();
  });
}

// ---- the window table -----------------------------------------------------

WindowRecord* App::Impl::find(std::string_view label) {
  const auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

Result<WindowRecord*> App::Impl::create_window(const WindowSettings& settings) {
  // Checks run in this order, so a duplicate label is reported before a bad URL, and both before
  // may_create_shown is asked.
  if (windows.contains(settings.label)) return fail("a window labelled " + kalo::quoted(settings.label) + " exists");
  auto address = gtk::page_address(settings.url);
  if (!address) return fail(address.error());
  if (auto ready = may_create_shown(settings); !ready) return fail(ready.error());
  // The record lives behind a unique_ptr, so the address given to the signals below stays the same
  // once it moves into the map.
  auto record = std::make_unique<WindowRecord>();
  record->impl = this;
  record->label = settings.label;
  // A window made on external content gets a plain web view for good: the
  // bridge belongs to the program's own pages, whatever the view loads later.
  record->own_pages = address->own_page;

  record->settings = settings;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  apply_settings(GTK_WINDOW(window), settings);
  apply_icon(GTK_WINDOW(window), context.window_icon);
  // The web view comes with the page, at the first show (page_load.cpp); this box
  // holds its place, so the window has its size and place before.
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  record->holder = holder;
  // The holder keeps the window's size until make_view packs the web view into it.
  gtk_container_add(GTK_CONTAINER(window), holder);
  // A window that cannot be resized is sized from its content, and a web view asks
  // for almost nothing: its place asks for the configured size instead.
  if (!settings.resizable) {
    gtk_widget_set_size_request(holder, static_cast<gint>(settings.width), static_cast<gint>(settings.height));
  }
  gtk_widget_show(holder);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), record.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), record.get());
  g_signal_connect(window, "show", G_CALLBACK(on_show), record.get());

  record->page_uri = address->uri;
  // Showing emits "show", so on_show and page_shown run here, inside create_window.
  if (settings.visible) {
    if (settings.focus) {
      gtk_window_present(GTK_WINDOW(window));
    } else {
      gtk_widget_show(window);
    }
  }

  WindowRecord* created = record.get();
  {
    // labels is guarded by labels_mutex, which suggests it is read from other threads; the windows
    // map is changed under the same lock.
    std::lock_guard lock(labels_mutex);
    labels.insert(settings.label);
    windows.emplace(settings.label, std::move(record));
  }
  log(LogLevel::debug, kLogTarget, "created window " + settings.label + " on " + created->page_uri);
  return created;
}

Status App::Impl::make_view(WindowRecord& record) {
  // WebKit is opened on the first view only. If that fails, the error is returned and the window
  // stays without a view.
  if (auto loaded = gtk::load_webkit(); !loaded) return loaded;
  const WindowSettings& settings = record.settings;
  WebKitUserContentManager* content = gtk::webkit().webkit_user_content_manager_new();
  if (record.own_pages) {
    // The bridge is injected at document start in the top frame, and only for URLs under
    // kPageOrigin, so pages the view later navigates to elsewhere never get it.
    const std::string script = gtk::bridge_script(settings.label) + plugin_scripts;
    const std::string own_pages = std::string(gtk::kPageOrigin) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* user_script =
        gtk::webkit().webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    gtk::webkit().webkit_user_content_manager_add_script(content, user_script);
    gtk::webkit().webkit_user_script_unref(user_script);
    const std::string port(gtk::kMessageHandler);
    gtk::webkit().webkit_user_content_manager_register_script_message_handler_with_reply(content, port.c_str(),
                                                                                         nullptr);
    // The signal is detailed by the handler name, so only messages sent to that port reach
    // on_script_message.
    const std::string signal = "script-message-with-reply-received::" + port;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &record);
  }
  auto* view = gtk::as_web_view(g_object_new(gtk::webkit().webkit_web_view_get_type(), "web-context",
                                             ensure_web_context(), "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it now
  record.view = view;
  // A borrowed pointer, kept so forget_window can disconnect the content manager's handlers.
  record.content = content;

  WebKitSettings* web_settings = gtk::webkit().webkit_web_view_get_settings(view);
  gtk::webkit().webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
  // Developer extras are switched on only when devtools is explicitly true; WebKit's default is
  // left otherwise.
  if (settings.devtools.value_or(false)) gtk::webkit().webkit_settings_set_enable_developer_extras(web_settings, TRUE);
  if (settings.user_agent) gtk::webkit().webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());
  // The program's own pages are small documents: drawn without GPU compositing they
  // look the same, and the page process needs some 50 MiB less (no GL) and starts
  // sooner. Web content (window `browser`) keeps WebKit's default.
  if (record.own_pages) {
    gtk::webkit().webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // &record stays valid because the record is already owned by the windows map when the view is
  // made.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &record);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &record);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &record);
  gtk_box_pack_start(GTK_BOX(record.holder), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view));
  return success();
}

void App::Impl::forget_window(WindowRecord& record) {
  // The view and its content manager outlive this record by a little while the
  // window is torn down; none of their signals may reach it any more.
  if (record.view != nullptr) {
    // The content manager has a handler on it only for own pages, so the other views skip it.
    if (record.own_pages) g_signal_handlers_disconnect_by_data(record.content, &record);
    g_signal_handlers_disconnect_by_data(record.view, &record);
  }
  g_signal_handlers_disconnect_by_data(record.window, &record);
  // stop_holding runs before the erase, while the record still exists.
  stop_holding(record);
  // The label is copied because erasing the map entry destroys the record that owns the original
  // string.
  const std::string label = record.label;
  std::lock_guard lock(labels_mutex);
  labels.erase(label);
  windows.erase(label);
}

void App::Impl::deliver(WindowRecord& record, std::string_view event, std::string_view payload_json) {
  // Events for a page still waiting are dropped, not held.
  if (record.page == WindowRecord::Page::waiting) return;  // never shown: nobody sees that page
  const auto found = record.listeners.find(event);
  if (found == record.listeners.end() || found->second.empty()) {
    // With no listener for this event, it is kept only while the page is holding; otherwise it is
    // dropped.
    if (record.page == WindowRecord::Page::holding) hold(record, event, payload_json);
    return;
  }
  const std::string script = gtk::event_delivery_script(event, payload_json);
  gtk::webkit().webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kalo::shell
