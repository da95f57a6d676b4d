// A window's page loads when the window is shown for the first time, and its web
// view (and the shell's one web context) is made then too. The context starts
// WebKit's network process and the load its web process, well over a hundred MiB
// for one page; a window that stays hidden (the updater's, the launcher's update
// window until the first Update) costs none of it, nor WebKit's start-up in the
// program itself. Once loaded, the page stays loaded while the window is hidden.
// Without WebKit (a system that lacks the library) no web view can be made: such
// a window is never shown, one line on standard error says why, and the rest of
// the program goes on.
//
// Events: before the load they are dropped (nobody sees that page, and a page
// gets no event from before it listened anyway). From the load on, an event that
// no listener of the page takes yet is held, in order and up to a small bound,
// and delivered when the page listens for it, so a window shown together with
// its first events (an update check's "checking") gets them all. Holding ends
// once the loaded page has had a moment to register its listeners.
#include <gtk/gtk.h>

#include <string>

#include "app_impl.hpp"
#include "../context/bridge_script.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/quote.hpp"

namespace kalo::shell {
namespace {

constexpr std::string_view kLogTarget = "kalo_shell::window";
// At most this many events wait for a page's listeners; past it the oldest goes.
constexpr std::size_t kMaxHeldEvents = 64;
// How long after its load has finished a page may take to register its listeners:
// seconds on a busy machine, where the held events were otherwise lost.
constexpr guint kHeldEventsSettleMs = 10000;

}  // namespace

// Shown some way that did not ask may_show() first: a window without a web view
// does not stay on screen.
void App::Impl::page_shown(WindowRecord& record) {
  if (record.page != WindowRecord::Page::waiting || setup_pending) return;
  if (auto loaded = load_page(record); !loaded) {
    report_refused(record.label, loaded.error());
    gtk_widget_hide(record.window);
  }
}

Status App::Impl::may_show(WindowRecord& record) {
  if (record.page != WindowRecord::Page::waiting || setup_pending) return success();
  auto loaded = load_page(record);
  if (!loaded) report_refused(record.label, loaded.error());
  return loaded;
}

Status App::Impl::may_create_shown(const WindowSettings& settings) {
  if (!settings.visible || setup_pending) return success();
  auto loaded = gtk::load_webkit();
  if (!loaded) report_refused(settings.label, loaded.error());
  return loaded;
}

void App::Impl::report_refused(std::string_view label, const std::string& reason) {
  if (!refused_windows.emplace(label).second) return;
  console_error_line("❌ Window " + kalo::quoted(label) + " is not shown: " + reason);
}

Status App::Impl::load_page(WindowRecord& record) {
  if (auto made = make_view(record); !made) return made;
  // Only the program's own pages can listen; a web page gets no events at all.
  record.page = record.own_pages ? WindowRecord::Page::holding : WindowRecord::Page::loaded;
  log(LogLevel::debug, kLogTarget, "window " + record.label + " shown: loading " + record.page_uri);
  gtk::webkit().webkit_web_view_load_uri(record.view, record.page_uri.c_str());
  return success();
}

void App::Impl::load_shown_pages() {
  setup_pending = false;
  for (auto& [label, record] : windows) {
    if (record->page == WindowRecord::Page::waiting && gtk_widget_get_visible(record->window)) page_shown(*record);
  }
}

void App::Impl::page_finished(WindowRecord& record) {
  if (record.page != WindowRecord::Page::holding || record.settle_source != 0) return;
  record.settle_source = g_timeout_add(kHeldEventsSettleMs, [](gpointer data) -> gboolean {
    auto* settled = static_cast<WindowRecord*>(data);
    settled->settle_source = 0;
    settled->impl->stop_holding(*settled);
    return G_SOURCE_REMOVE;
  }, &record);
}

void App::Impl::hold(WindowRecord& record, std::string_view event, std::string_view payload_json) {
  if (record.held.size() == kMaxHeldEvents) {
    log(LogLevel::warn, kLogTarget,
        "window " + record.label + ": too many events before its page listens; dropped " + record.held.front().event);
    record.held.pop_front();
  }
  record.held.push_back({std::string(event), std::string(payload_json)});
}

void App::Impl::release_held(WindowRecord& record, std::string_view event) {
  for (auto it = record.held.begin(); it != record.held.end();) {
    if (it->event != event) {
      ++it;
      continue;
    }
    const std::string script = gtk::event_delivery_script(it->event, it->payload_json);
    gtk::webkit().webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()),
                                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    it = record.held.erase(it);
  }
}

void App::Impl::stop_holding(WindowRecord& record) {
  if (record.settle_source != 0) g_source_remove(record.settle_source);
  record.settle_source = 0;
  if (!record.held.empty()) {
    log(LogLevel::debug, kLogTarget,
        "window " + record.label + ": " + std::to_string(record.held.size()) + " event(s) found no listener");
  }
  record.held.clear();
  if (record.page == WindowRecord::Page::holding) record.page = WindowRecord::Page::loaded;
}

}  // namespace kalo::shell
