/*
 * Keeps a StatusNotifier item registered. It watches the watcher's bus name, and each time an
 * owner appears it reads the watcher's RegisteredStatusNotifierItems on a timer that doubles its
 * pause, registering the item after every miss until the item is listed. TrayRegistration owns
 * State through a shared_ptr, while every GLib callback gets only a heap-held weak pointer, so
 * callbacks that arrive after State is gone do nothing. A generation counter, raised on each
 * appearance and vanishing, drops replies to calls made under an earlier owner.
 */
#include "tray_registration.hpp"

#include <algorithm>
#include <utility>

namespace kalo::shell::gtk {
namespace {

constexpr const char* kDefaultItemFolder = "/org/ayatana/NotificationItem/";
constexpr std::string_view kMenuSuffix = "/Menu";
constexpr int kCallTimeoutMs = 10000;

using Weak = std::weak_ptr<TrayRegistration::State>;

}  // namespace

struct TrayRegistration::State : std::enable_shared_from_this<State> {
  GDBusConnection* bus = nullptr;  // one reference of ours
  std::string item_path;
  TrayRegistrationSettings settings;
  guint watch = 0;
  guint timer = 0;
  bool watcher_present = false;
  unsigned generation = 0;  // counts watcher appearances; replies from an earlier one are dropped
  // The wait before the next look; reset to first_check on each appearance, then doubled by
  // schedule.
  std::chrono::milliseconds pause{0};

  // Removing the watch and the timer runs their destroy notifies, which free the Weak boxes they
  // were given.
  ~State() {
    if (timer != 0) g_source_remove(timer);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (bus != nullptr) g_object_unref(bus);
  }

  // GDBus may report the name as present soon after this if it is already owned; on_appeared then
  // starts the looks.
  void start() {
    watch = g_bus_watch_name_on_connection(bus, settings.watcher_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_appeared, on_vanished, new Weak(weak_from_this()),
                                           [](gpointer data) { delete static_cast<Weak*>(data); });
  }

  static std::shared_ptr<State> from(gpointer data) { return static_cast<Weak*>(data)->lock(); }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto self = from(data);
    if (!self) return;
    self->watcher_present = true;
    ++self->generation;
    self->pause = self->settings.first_check;
    self->schedule();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = from(data);
    if (!self) return;
    self->watcher_present = false;
    ++self->generation;
    self->cancel_timer();
  }

  void cancel_timer() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
  }

  // The next look, after the current pause; each later one waits twice as long.
  void schedule() {
    cancel_timer();
    if (!watcher_present) return;
    const auto wait = pause;
    // With the defaults the looks wait 500, 1000, 2000, 4000, 8000 and 16000 ms, then 30000 ms
    // each, because 32000 is capped to longest_pause.
    pause = std::min(pause * 2, settings.longest_pause);
    timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_timer,
                               new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
  }

  static gboolean on_timer(gpointer data) {
    auto self = from(data);
    if (!self) return G_SOURCE_REMOVE;
    // Returning G_SOURCE_REMOVE ends this source, so the id is cleared first; otherwise a later
    // cancel_timer would remove an id that no longer exists.
    self->timer = 0;
    self->look();
    return G_SOURCE_REMOVE;
  }

  struct Call {
    Weak state;
    unsigned generation;
  };

  // Asks the watcher for its list; a watcher that has the name but no object yet
  // answers with an error, and is asked again later.
  void look() {
    g_dbus_connection_call(bus, settings.watcher_name.c_str(), settings.watcher_path.c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", settings.watcher_name.c_str(), "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, on_list,
                           new Call{weak_from_this(), generation});
  }

  // Watchers list an item as its bus name, or as the bus name followed by the
  // object path.
  bool listed(GVariant* items) const {
    const char* own = g_dbus_connection_get_unique_name(bus);
    if (own == nullptr) return false;
    const std::string name = own;
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
      const std::string_view text = entry;
      if (text == name || text == name + item_path) return true;
    }
    return false;
  }

  static void on_list(GObject* source, GAsyncResult* result, gpointer data) {
    // Owning the Call frees it on every return path below.
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = call->state.lock();
    // A reply made under an earlier watcher owner, or after State is gone, is only released.
    if (!self || call->generation != self->generation) {
      if (reply != nullptr) g_variant_unref(reply);
      if (error != nullptr) g_error_free(error);
      return;
    }
    // An error, such as a watcher with the name but no object yet, leads to another look after a
    // longer pause.
    if (reply == nullptr) {
      g_error_free(error);
      self->schedule();
      return;
    }
    GVariant* items = nullptr;
    g_variant_get(reply, "(v)", &items);
    g_variant_unref(reply);
    const bool found = g_variant_is_of_type(items, G_VARIANT_TYPE("as")) && self->listed(items);
    g_variant_unref(items);
    // Nothing more is scheduled; only a new on_appeared starts looking again.
    if (found) return;  // until the watcher changes owner
    // The watcher's interface name is taken to be the same as its bus name; the reply only
    // triggers the next look.
    g_dbus_connection_call(self->bus, self->settings.watcher_name.c_str(), self->settings.watcher_path.c_str(),
                           self->settings.watcher_name.c_str(), "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, on_registered, new Call{self, self->generation});
  }

  // Whatever the answer, the next look tells whether the item is listed now.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    auto self = call->state.lock();
    // A stale reply schedules nothing, so the current generation keeps a single timer.
    if (!self || call->generation != self->generation) return;
    self->schedule();
  }
};

TrayRegistration::TrayRegistration(GDBusConnection* bus, std::string item_path, TrayRegistrationSettings settings)
    : state_(std::make_shared<State>()) {
  // Its own reference, released in ~State.
  state_->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  state_->item_path = std::move(item_path);
  state_->settings = std::move(settings);
  // Started last, because on_appeared reads settings.first_check and needs bus.
  state_->start();
}

// Dropping state_ destroys State, which stops the watch and timer; calls in flight hold only weak
// pointers and find nothing when they finish.
TrayRegistration::~TrayRegistration() = default;

std::string indicator_item_path(GObject* indicator, const std::string& id) {
  std::string path;
  GObject* server = nullptr;
  // g_object_get hands back a reference, released after the path is read.
  g_object_get(indicator, "dbus-menu-server", &server, nullptr);
  if (server != nullptr) {
    gchar* menu_path = nullptr;
    // Read only when the class has the property, since g_object_get warns on an unknown one.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(server), "dbus-object") != nullptr) {
      g_object_get(server, "dbus-object", &menu_path, nullptr);
    }
    if (menu_path != nullptr) {
      const std::string text = menu_path;
      // For example, "/org/ayatana/NotificationItem/kalo_test/Menu" gives
      // "/org/ayatana/NotificationItem/kalo_test"; a bare "/Menu" leaves path empty and falls back
      // to the id.
      if (text.size() > kMenuSuffix.size() && text.ends_with(kMenuSuffix)) {
        path = text.substr(0, text.size() - kMenuSuffix.size());
      }
      g_free(menu_path);
    }
    g_object_unref(server);
  }
  if (!path.empty()) return path;
  // Built from the id as AppIndicator builds it ("kalo-test" is exported as ".../kalo_test").
  std::string clean = id;
  // Each byte that is not an ASCII letter or digit becomes '_', including every byte of a
  // multibyte UTF-8 character.
  std::replace_if(clean.begin(), clean.end(), [](char c) { return !g_ascii_isalnum(c); }, '_');
  return kDefaultItemFolder + clean;
}

}  // namespace kalo::shell::gtk
