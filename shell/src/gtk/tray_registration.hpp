// Keeps a StatusNotifier item registered with whichever watcher owns the
// watcher name, for as long as the item lives.
//
// AppIndicator registers its item once, when it connects or when it sees the
// watcher name change owner, and never tries again. That single attempt is lost
// when it reaches a watcher that owns the name but has not exported its object
// yet (a host that starts, or starts again, after the program), and now and then
// when the program starts under load; the item then stays off the panel for good.
// This keeper asks the watcher, each time one appears, whether the item is
// listed, and registers it (again) until it is.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

namespace kalo::shell::gtk {

struct TrayRegistrationSettings {
  std::string watcher_name = "org.kde.StatusNotifierWatcher";
  std::string watcher_path = "/StatusNotifierWatcher";
  // The first look after a watcher appears, then the pause between looks, which
  // doubles after each miss up to the longest.
  std::chrono::milliseconds first_check{500};
  std::chrono::milliseconds longest_pause{30000};
};

class TrayRegistration {
 public:
  // Main thread. `bus` is the connection the item is exported on (the shared
  // session bus), `item_path` the item's object path.
  TrayRegistration(GDBusConnection* bus, std::string item_path, TrayRegistrationSettings settings = {});
  ~TrayRegistration();
  TrayRegistration(const TrayRegistration&) = delete;
  TrayRegistration& operator=(const TrayRegistration&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The object path AppIndicator exports an indicator under: its menu's path
// without the trailing "/Menu", or the path built from the id when there is no
// menu server yet.
std::string indicator_item_path(GObject* indicator, const std::string& id);

}  // namespace kalo::shell::gtk
