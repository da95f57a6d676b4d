#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_impl.hpp"
#include "../context/bridge_script.hpp"
#include "kalo/shell/dispatch.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/shell/single_instance.hpp"
#include "kalo/shell/toolkit.hpp"
#include "kalo/support/quote.hpp"
#include "main_loop.hpp"
#include "../context/page_address.hpp"
#include "../context/tray_files.hpp"
#include "session_claim.hpp"

namespace kalo::shell {
namespace {

constexpr std::string_view kLogTarget = "kalo_shell::app";

// Answers a request of one of the windows for a page file, from the page table.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const std::string_view uri = gtk::webkit().webkit_uri_scheme_request_get_uri(request);
  std::optional<PageResponse> page;
  // The context is shared by every window: only a window made on the program's
  // own pages is served from the page table, never one on external content that
  // went to the page scheme.
  WebKitWebView* view = gtk::webkit().webkit_uri_scheme_request_get_web_view(request);
  if (gtk::is_own_page_uri(uri) && impl->serves_own_pages(view)) {
    const char* path = gtk::webkit().webkit_uri_scheme_request_get_path(request);
    page = serve_page_request(impl->context.page_files, path != nullptr ? path : "/");
  }
  if (!page) {
    log(LogLevel::warn, kLogTarget, "no page file answers " + kalo::quoted(uri));
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file answers %s", std::string(uri).c_str());
    gtk::webkit().webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = page->body.size();
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = gtk::webkit().webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string content_type(page->content_type);
  gtk::webkit().webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  gtk::webkit().webkit_uri_scheme_response_set_status(response, 200, "OK");
  gtk::webkit().webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* make_web_context(App::Impl& impl) {
  // Ephemeral: the shell's pages keep nothing on disk between runs.
  WebKitWebContext* context = gtk::webkit().webkit_web_context_new_ephemeral();
  const std::string scheme(gtk::kPageScheme);
  gtk::webkit().webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, &impl, nullptr);
  WebKitSecurityManager* security = gtk::webkit().webkit_web_context_get_security_manager(context);
  // Secure, so pages get secure-context features; CORS-enabled, so the page's
  // module scripts (loaded with `crossorigin`) are allowed.
  gtk::webkit().webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  gtk::webkit().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

// The system's requests to quit (log-out, a terminal closed, Ctrl+C) end the
// loop as an exit does, so the shell's clean-up runs and the status is 0.
constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kQuitBySignalStatus = 0;

void quit_on_system_signals(App::Impl& impl) {
  for (const int signal : kQuitSignals) {
    struct Request {
      App::Impl* impl;
      int signal;
    };
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          const auto* request = static_cast<Request*>(data);
          log(LogLevel::info, kLogTarget, std::string("quitting: the system sent ") + ::strsignal(request->signal));
          request->impl->exit_status = kQuitBySignalStatus;
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        new Request{&impl, signal}, [](gpointer data) { delete static_cast<Request*>(data); });
  }
}

// Whether GTK came up, once prepare_toolkit has run; main thread only.
std::optional<bool> toolkit_up;

bool toolkit_ready() {
  prepare_toolkit();
  return *toolkit_up;
}

}  // namespace

void prepare_toolkit() {
  if (!toolkit_up) toolkit_up = gtk_init_check(nullptr, nullptr) != FALSE;
}

bool App::Impl::serves_own_pages(WebKitWebView* view) const {
  for (const auto& [label, record] : windows) {
    if (view != nullptr && record->view == view) return record->own_pages;
  }
  return false;
}

WebKitWebContext* App::Impl::ensure_web_context() {
  if (web_context == nullptr) web_context = make_web_context(*this);
  return web_context;
}

// ---- App ------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
App::~App() = default;

Runtime& App::runtime() { return *impl_->runtime; }
const ApplicationContext& App::context() const { return impl_->context; }

std::optional<Window> App::window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  if (!impl_->labels.contains(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

std::vector<Window> App::windows() {
  std::lock_guard lock(impl_->labels_mutex);
  std::vector<Window> all;
  for (const auto& label : impl_->labels) all.emplace_back(*this, label);
  return all;
}

Result<Window> App::create_window(const WindowSettings& settings) {
  if (!on_main_thread()) return fail("windows are created on the main thread");
  auto record = impl_->create_window(settings);
  if (!record) return fail(record.error());
  return Window(*this, settings.label);
}

Status App::emit(std::string event, std::string payload_json) {
  if (on_main_thread()) {
    impl_->deliver_all(event, payload_json);
  } else {
    dispatch([impl = impl_.get(), event = std::move(event), payload = std::move(payload_json)] {
      impl->deliver_all(event, payload);
    });
  }
  return success();
}

void App::exit(int status) {
  dispatch([impl = impl_.get(), status] {
    impl->exit_status = status;
    gtk_main_quit();
  });
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
  const auto found = impl_->states.find(type);
  return found == impl_->states.end() ? nullptr : found->second;
}

void App::Impl::deliver_all(std::string_view event, std::string_view payload_json) {
  for (auto& [label, record] : windows) deliver(*record, event, payload_json);
}

// ---- Builder --------------------------------------------------------------

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler handler;
  WindowEventHandler window_handler;
  SetupHook setup;
  std::optional<SingleInstance> single_instance;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  parts_->states[type] = std::move(value);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::single_instance(SingleInstance settings) {
  parts_->single_instance = std::move(settings);
  return *this;
}

Status Builder::run(ApplicationContext context) {
  if (!on_main_thread()) return fail("the shell runs on the main thread only");
  if (!parts_) return fail("this builder has been run already");

  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->plugins = std::move(parts_->plugins);
  impl->states = std::move(parts_->states);
  impl->handler = std::move(parts_->handler);
  impl->window_handler = std::move(parts_->window_handler);
  impl->setup = std::move(parts_->setup);
  std::optional<SingleInstance> single_instance = std::move(parts_->single_instance);
  parts_.reset();
  // The application lives until the process ends: tasks on the run time keep
  // references to it, and the process ends without unwinding them.
  App* app = new App(std::move(impl));
  App::Impl& state = app->impl();
  // Before any thread of the shell's own, when the program has not set it up yet.
  const bool toolkit = toolkit_ready();

  // A later start hands over before it sets anything up, so the running copy's
  // log file, tray folder and port are left alone. A start without a display
  // fails below as it always has.
  if (toolkit && single_instance &&
      gtk::claim_session(*app, std::move(*single_instance)) == gtk::Claim::handed_over) {
    exit_process(kHandedOverStatus);
  }

  state.runtime = std::make_unique<Runtime>();

  for (auto& plugin : state.plugins) {
    if (auto ready = plugin->setup(*app); !ready) {
      return fail("plug-in " + std::string(plugin->name()) + ": " + ready.error());
    }
    for (auto& script : plugin->page_scripts()) state.plugin_scripts += script + "\n";
  }
  if (state.context.configuration.global_script_interface && state.context.page_scripts) {
    for (auto& script : *state.context.page_scripts) state.plugin_scripts += script + "\n";
  }

  quit_on_system_signals(state);
  if (!toolkit) {
    const char* display = std::getenv("DISPLAY");
    return fail("cannot open the display " + kalo::quoted(display != nullptr ? display : ""));
  }

  for (const WindowSettings& settings : state.context.configuration.windows) {
    if (!settings.create) continue;
    if (auto created = state.create_window(settings); !created) return fail(created.error());
  }

  // The hook runs once the loop turns, so it sees the windows in place and may
  // call anything the loop serves.
  dispatch([app] {
    App::Impl& ready = app->impl();
    if (ready.setup) {
      if (auto done = ready.setup(*app); !done) fatal_error("the setup hook failed: " + done.error());
    }
    // Windows still shown now load their pages; one the hook hid waits for its first show.
    ready.load_shown_pages();
  });
  gtk::loop_started();
  gtk_main();
  gtk::loop_ended();
  for (const auto& step : state.before_exit) step();
  gtk::remove_tray_files();
  exit_process(state.exit_status);
}

}  // namespace kalo::shell
