/*
 * Starts a StatusNotifier host program as a child with `--watcher` and waits until it both owns
 * the watcher name on the session bus and reports its host part as registered. It then answers
 * queries by reading the watcher's registered items and resolving each one's owning process and
 * object path through the bus daemon and introspection. It reads an item's top-level menu through
 * dbusmenu GetLayout and clicks entries through Event. Impl holds the state every call shares: the
 * bus connection, the child's pid (0 once reaped) and an in-memory file with the child's output.
 * The TrayHost destructor ends and reaps the child.
 */
#include "kalo/test/tray_host.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <thread>

#include "../../../support/tests/patience.hpp"

namespace kalo::test {
namespace {

using namespace std::chrono_literals;

// The watcher's well-known name also serves as the interface name in the property reads below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// A program answers its menu's events on its main thread, after the handler has
// run (which may open a window and start a web engine): slow on a busy machine.
int call_timeout_ms() { return static_cast<int>(patient(5s).count()); }

// Takes ownership of `error` and frees it, so each GError is read here exactly once; a null error
// gives a fallback text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus failure";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The returned connection is a reference of the caller's own and must be released with
// g_object_unref; `error_text` is written only on failure.
GDBusConnection* session_bus(std::string& error_text) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) error_text = "no session bus: " + take_error(error);
  return bus;
}

// Calls a method and hands back its reply, or the error text.
Result<GVariant*> call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
                       const char* method, GVariant* args, const char* reply_type) {
  // A null `reply_type` skips GDBus's reply type check; a returned reply belongs to the caller,
  // who must unref it.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr, &error);
  if (reply == nullptr) return fail(std::string(interface) + "." + method + ": " + take_error(error));
  return reply;
}

// Unwraps the "(v)" reply of Properties.Get into its inner value, releasing the outer reply; the
// caller unrefs the value.
Result<GVariant*> get_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                               const char* interface, const char* property) {
  auto reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, property), "(v)");
  if (!reply) return reply;
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

// Any failed call counts as "no owner".
bool name_has_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned != FALSE;
}

// Empty when the bus daemon cannot name the process, which never compares equal to a pid in
// wait_for_item.
std::optional<pid_t> owner_pid(GDBusConnection* bus, const std::string& name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(*reply, "(u)", &pid);
  g_variant_unref(*reply);
  return static_cast<pid_t>(pid);
}

// The first object under `path` (depth first) that has the item interface.
std::optional<std::string> find_item_path(GDBusConnection* bus, const std::string& name, const std::string& path,
                                          int depth) {
  // A failed Introspect or unparsable XML gives no path for this branch only; the caller's loop
  // goes on with the next sibling.
  auto reply = call(bus, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!reply) return std::nullopt;
  const gchar* xml = nullptr;
  g_variant_get(*reply, "(&s)", &xml);
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  g_variant_unref(*reply);
  if (node == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::string> found;
  // A node with the interface wins over its children, which are then not searched.
  if (g_dbus_node_info_lookup_interface(node, kItemInterface) != nullptr) found = path;
  for (GDBusNodeInfo** child = node->nodes; !found && depth > 0 && child != nullptr && *child != nullptr; ++child) {
    // Children carry relative names: under "/" the child "StatusNotifierItem" becomes
    // "/StatusNotifierItem", under "/org" the child "ayatana" becomes "/org/ayatana".
    const std::string child_path = (path == "/" ? "" : path) + "/" + (*child)->path;
    found = find_item_path(bus, name, child_path, depth - 1);
  }
  g_dbus_node_info_unref(node);
  return found;
}

// A registered entry is a bus name, optionally followed by the object path
// ("::1.42/org/ayatana/NotificationItem/tray"). Watchers that list the name alone
// leave the path to be found: the standard one, or wherever the item's interface is.
std::optional<TrayItem> resolve_entry(GDBusConnection* bus, const std::string& entry) {
  // Splits at the first slash: ":1.7/StatusNotifierItem" gives bus name ":1.7" and path
  // "/StatusNotifierItem".
  const auto slash = entry.find('/');
  if (slash != std::string::npos) return TrayItem{entry.substr(0, slash), entry.substr(slash)};
  // A bare name is searched from the root down to 8 levels deep.
  auto path = find_item_path(bus, entry, "/", 8);
  if (!path) return std::nullopt;
  return TrayItem{entry, *path};
}

// A lone underscore is dropped and a doubled one kept once: "_Quit" gives "Quit", "___x" gives
// "_x", and a trailing "_" vanishes.
std::string shown_label(const std::string& label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size() && label[i + 1] == '_') {
        shown += '_';
        ++i;
      }
      continue;
    }
    shown += label[i];
  }
  return shown;
}

}  // namespace

// Owned only by TrayHost; the destructor releases all three fields.
struct TrayHost::Impl {
  GDBusConnection* bus = nullptr;
  GPid pid = 0;
  int output = -1;  // the host's standard output and error

  bool host_registered() const {
    auto value = get_property(bus, kWatcherName, kWatcherPath, kWatcherName, "IsStatusNotifierHostRegistered");
    if (!value) return false;
    // A Get that fails or a value that is not a boolean counts as not registered.
    const bool registered = g_variant_is_of_type(*value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(*value);
    g_variant_unref(*value);
    return registered;
  }

  // The child writes through the same memfd and moves its shared file offset, so reading uses
  // pread from offset 0 up to what has been written so far.
  std::string read_output() const {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(output, chunk, sizeof chunk, at)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }
};

TrayHost::TrayHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A pid of 0 means the child was already reaped in start_once or wait_for_item, so no signal goes
// to a pid that may have been reused.
TrayHost::~TrayHost() {
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGTERM);
    int status = 0;
    // Waits up to 100 × 20 ms = 2 s after SIGTERM, unstretched by patience, before SIGKILL and a
    // blocking wait.
    for (int i = 0; i < 100 && ::waitpid(impl_->pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(impl_->pid, &status, WNOHANG) == 0) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, &status, 0);
    }
    g_spawn_close_pid(impl_->pid);
  }
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
  if (impl_->output >= 0) ::close(impl_->output);
}

Result<std::unique_ptr<TrayHost>> TrayHost::start(std::chrono::milliseconds limit, const std::string& program) {
  // The host now and then dies while it starts, or never registers its host
  // part, when a call of its own at start-up fails (on a busy machine more
  // often); a fresh one then starts cleanly. Each try gets its share of the limit.
  constexpr int kAttempts = 3;
  // A 20 s limit under patience 1 gives each of the three tries about 6.67 s.
  const auto share = patient(limit) / kAttempts;
  std::string last;
  for (int i = 0; i < kAttempts; ++i) {
    bool worth_another = false;
    auto host = start_once(share, program, worth_another);
    // Failures not marked worth another (no bus, watcher already running, spawn failure) return at
    // once.
    if (host.ok() || !worth_another) return host;
    last = host.error();
    // The bus lets the ended host's name go once it has seen it leave.
    const auto free_by = std::chrono::steady_clock::now() + share;
    while (watcher_running() && std::chrono::steady_clock::now() < free_by) std::this_thread::sleep_for(50ms);
  }
  // Reports only the last try's failure.
  return fail(last);
}

Result<std::unique_ptr<TrayHost>> TrayHost::start_once(std::chrono::milliseconds limit, const std::string& program,
                                                       bool& worth_another) {
  auto impl = std::make_unique<Impl>();
  std::string error_text;
  impl->bus = session_bus(error_text);
  if (impl->bus == nullptr) return fail(error_text);
  // Another owner of the name would make the readiness check below pass for the wrong process, so
  // it is refused.
  if (name_has_owner(impl->bus, kWatcherName)) return fail("a StatusNotifier watcher runs already");

  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--watcher"), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  // The host's output is kept for the error text should it end early.
  impl->output = ::memfd_create("tray-host-output", MFD_CLOEXEC);
  // The child's standard input is /dev/null; the memfd takes both its output and its error,
  // interleaved in one file.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool spawned = g_spawn_async_with_fds(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &impl->pid,
                                              null_in, impl->output, impl->output, &error);
  if (null_in >= 0) ::close(null_in);
  if (!spawned) {
    // The Impl is dropped here without a TrayHost, so its bus reference is released by hand.
    g_object_unref(impl->bus);
    return fail("cannot start " + program + ": " + take_error(error));
  }
  // From here the TrayHost destructor ends the child on every return below.
  std::unique_ptr<TrayHost> host(new TrayHost(std::move(impl)));
  const auto end = std::chrono::steady_clock::now() + limit;
  // The host crashes on an item that registers while it is still starting, so
  // it is ready only once its own host part has registered with the watcher.
  while (!name_has_owner(host->impl_->bus, kWatcherName) || !host->impl_->host_registered()) {
    int status = 0;
    if (::waitpid(host->impl_->pid, &status, WNOHANG) == host->impl_->pid) {
      // Already reaped by this waitpid, so the destructor must not signal or wait for it again.
      host->impl_->pid = 0;
      worth_another = true;
      return fail(program + " ended before it was ready; its output:\n" + host->impl_->read_output());
    }
    if (std::chrono::steady_clock::now() > end) {
      // Ended by the destructor; the next try finds the watcher's name free.
      worth_another = true;
      return fail(program + " was not ready as " + kWatcherName + " in time; its output:\n" +
                  host->impl_->read_output());
    }
    std::this_thread::sleep_for(50ms);
  }
  return host;
}

// Each "&s" string borrows from `value`, so it is copied into the vector before `value` is
// released.
Result<std::vector<std::string>> TrayHost::registered() {
  auto value = get_property(impl_->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisteredStatusNotifierItems");
  if (!value) return fail(value.error());
  std::vector<std::string> entries;
  GVariantIter iter;
  g_variant_iter_init(&iter, *value);
  const gchar* entry = nullptr;
  while (g_variant_iter_next(&iter, "&s", &entry)) entries.emplace_back(entry);
  g_variant_unref(*value);
  return entries;
}

// A failed query counts as no item.
bool TrayHost::any_item_registered() {
  auto entries = registered();
  return entries.ok() && !entries->empty();
}

Result<TrayItem> TrayHost::wait_for_item(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  // The check after a round means at least one full round runs even with a zero limit.
  const auto end = std::chrono::steady_clock::now() + patient(limit);
  std::string last = "no item registered";
  for (;;) {
    if (auto entries = registered(); entries) {
      for (const auto& entry : *entries) {
        // An entry without a slash yields the whole entry as its bus name, since find gives npos.
        const std::string name = entry.substr(0, entry.find('/'));
        if (owner_pid(impl_->bus, name) != pid) continue;
        if (auto item = resolve_entry(impl_->bus, entry)) return *item;
        // Kept for the time-out message, which names why the last matching entry was not usable.
        last = "the item " + entry + " has no " + kItemInterface + " object";
      }
    } else {
      last = entries.error();
    }
    // Stops early if the host itself has ended, instead of waiting out the limit.
    if (int status = 0; impl_->pid > 0 && ::waitpid(impl_->pid, &status, WNOHANG) == impl_->pid) {
      impl_->pid = 0;
      return fail("the tray host ended (status " + std::to_string(status) + "); its output:\n" + impl_->read_output());
    }
    if (std::chrono::steady_clock::now() > end) {
      return fail("no tray item of process " + std::to_string(pid) + " registered in time (" + last + ")");
    }
    std::this_thread::sleep_for(poll);
  }
}

Result<std::vector<TrayMenuEntry>> TrayHost::menu_layout(const TrayItem& item) {
  auto menu_path = get_property(impl_->bus, item.bus_name, item.object_path, kItemInterface, "Menu");
  if (!menu_path) return fail(menu_path.error());
  // The Menu property is an object path; g_variant_get_string reads that type too.
  const std::string path = g_variant_get_string(*menu_path, nullptr);
  g_variant_unref(*menu_path);

  // Asks for the root node (id 0), unlimited depth (-1) and every property (empty list); only the
  // root's direct children are read below.
  auto reply = call(impl_->bus, item.bus_name, path, kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return fail(reply.error());
  // Reply "(u(ia{sv}av))": child 1 is the root layout, whose child 2 is the array of boxed child
  // nodes, each "(ia{sv}av)".
  GVariant* layout = g_variant_get_child_value(*reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<TrayMenuEntry> entries;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* boxed = nullptr;
  while ((boxed = g_variant_iter_next_value(&iter)) != nullptr) {
    GVariant* node = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(node, 0, "i", &id);
    properties = g_variant_get_child_value(node, 1);
    entry.id = id;
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = shown_label(text);
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) entry.enabled = flag != FALSE;
    flag = TRUE;
    if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) entry.visible = flag != FALSE;
    // An icon-data of any other type is ignored; an empty array leaves has_icon false.
    if (GVariant* icon = g_variant_dict_lookup_value(&dict, "icon-data", G_VARIANT_TYPE("ay"))) {
      gsize size = 0;
      const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(icon, &size, 1));
      entry.icon_data.assign(bytes, bytes + size);
      entry.has_icon = size > 0;
      g_variant_unref(icon);
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(node);
    g_variant_unref(boxed);
    entries.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(*reply);
  return entries;
}

// Event arguments are node id, event name, an int32 0 as data and timestamp 0; no reply type is
// required.
Status TrayHost::click(const TrayItem& item, int node_id) {
  auto menu_path = get_property(impl_->bus, item.bus_name, item.object_path, kItemInterface, "Menu");
  if (!menu_path) return fail(menu_path.error());
  const std::string path = g_variant_get_string(*menu_path, nullptr);
  g_variant_unref(*menu_path);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, item.bus_name.c_str(), path.c_str(), kMenuInterface, "Event",
      g_variant_new("(isvu)", node_id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      call_timeout_ms(), nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return success();
  }
  // A click that ends the program (a Quit item) may leave the bus before it answers.
  const bool peer_left = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  // Any of these three errors is taken as the program having left the bus.
  if (peer_left) {
    g_error_free(error);
    return success();
  }
  return fail(std::string(kMenuInterface) + ".Event: " + take_error(error));
}

// Opens and releases a connection reference on each call; without a session bus it answers false.
bool watcher_running() {
  std::string error_text;
  GDBusConnection* bus = session_bus(error_text);
  if (bus == nullptr) return false;
  const bool running = name_has_owner(bus, kWatcherName);
  g_object_unref(bus);
  return running;
}

}  // namespace kalo::test
