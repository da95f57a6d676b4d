#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

#include "app_impl.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/quote.hpp"
#include "session_claim.hpp"

namespace kalo::shell::gtk {
namespace {

constexpr std::string_view kLogTarget = "kalo_shell::single_instance";
constexpr const char* kApplicationInterface = "org.freedesktop.Application";
// GDBus's own default, about 25 s: a running copy whose loop is stuck that long
// is not waited for any further.
constexpr int kCallTimeout = -1;

// What the signal handlers of the running copy need; it lives as long as the process.
struct Claimed {
  App* app = nullptr;
  SingleInstance settings;
};

void on_activate(GApplication*, gpointer data) {
  auto* claimed = static_cast<Claimed*>(data);
  log(LogLevel::info, kLogTarget, "another start of the program asked this copy to come forward");
  if (claimed->settings.on_another_start) claimed->settings.on_another_start(*claimed->app);
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
  auto* claimed = static_cast<Claimed*>(data);
  log(LogLevel::info, kLogTarget, "quitting: the desktop asked through the Quit action");
  claimed->app->exit(kQuitActionStatus);
}

// Asks the copy that owns the name to come forward, as a desktop's second
// launch does, and waits for its answer.
bool ask_running_copy(GApplication* application, const std::string& identifier) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  // The path where the running copy exports its calls, made from the identifier.
  const char* path = g_application_get_dbus_object_path(application);
  if (bus == nullptr || path == nullptr) return false;
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), path, kApplicationInterface,
                                                "Activate", g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeout, nullptr, &error);
  if (reply == nullptr) {
    kalo::console_error_line("the running copy of " + identifier + " did not answer, so this one starts on its own: " +
                             (error != nullptr ? error->message : "no reason given"));
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

Claim claim_session(App& app, SingleInstance settings) {
  const std::string identifier = app.context().configuration.identifier;
  if (!g_application_id_is_valid(identifier.c_str())) {
    kalo::console_error_line("one copy per session needs an application identifier, not " + kalo::quoted(identifier) +
                             ": this copy runs on its own");
    return Claim::alone;
  }
  GApplication* application = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  auto claimed = std::make_shared<Claimed>(Claimed{&app, std::move(settings)});
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), claimed.get());
  GSimpleAction* quit = g_simple_action_new(std::string(kQuitActionName).c_str(), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), claimed.get());
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
  g_object_unref(quit);

  // Without a session bus GApplication registers as a copy of its own, which is
  // the start as it was before copies were counted.
  GError* error = nullptr;
  Claim claim = Claim::alone;
  if (!g_application_register(application, nullptr, &error)) {
    kalo::console_error_line("cannot claim " + identifier + " on the session bus, so this copy runs on its own: " +
                             (error != nullptr ? error->message : "no reason given"));
    if (error != nullptr) g_error_free(error);
  } else if (!g_application_get_is_remote(application)) {
    // The handlers serve for the rest of the process.
    app.impl().kept.push_back(claimed);
    app.impl().kept.push_back(std::shared_ptr<void>(g_object_ref(application), g_object_unref));
    if (GDBusConnection* bus = g_application_get_dbus_connection(application); bus != nullptr) {
      claim = Claim::owned;
      // The answer to the Quit action is sent by GDBus's own thread: it goes out
      // before the process ends, so the desktop sees the action succeed.
      app.impl().before_exit.emplace_back([bus] { (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr); });
    }
  } else if (ask_running_copy(application, identifier)) {
    claim = Claim::handed_over;
  }
  g_object_unref(application);
  return claim;
}

}  // namespace kalo::shell::gtk
