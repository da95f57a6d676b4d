// A StatusNotifier tray host for tests, read and driven over D-Bus.
//
// Run the test under `xvfb-run -a dbus-run-session --` (the host is a GTK program
// on the test's private session bus). Typical use:
//
//   auto host = kalo::test::TrayHost::start();        // waits for the watcher
//   ASSERT_TRUE(host.ok()) << host.error();
//   pid_t child = ...;                                // start the program under test
//   auto item = (*host)->wait_for_item(child, 20s);   // its registered tray item
//   ASSERT_TRUE(item.ok()) << item.error();
//   auto menu = (*host)->menu_layout(*item);          // the menu's entries, in order
//   (*host)->click(*item, menu->at(0).id);            // as a click on the first entry
//
// Link the target `kalo_test_tray_host`. Every call blocks for at most its time-out;
// limits and D-Bus time-outs are stretched by the test-wide patience
// (support/tests/patience.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::test {

// One registered item: its bus name and object path.
struct TrayItem {
  std::string bus_name;
  std::string object_path;
};

// One entry of an item's menu (a top-level dbusmenu node).
struct TrayMenuEntry {
  int id = 0;            // the dbusmenu node id, for click()
  std::string label;     // as shown: mnemonic underscores removed ("__" shows as "_")
  std::string type;      // "" for a plain item, "separator" for a separator
  bool has_icon = false; // the entry carries icon-data
  std::vector<unsigned char> icon_data;  // its PNG bytes
  bool enabled = true;
  bool visible = true;
};

class TrayHost {
 public:
  // Starts `program` --watcher and waits until it owns org.kde.StatusNotifierWatcher
  // and its host part has registered there (items that come earlier can crash it).
  static Result<std::unique_ptr<TrayHost>> start(
      std::chrono::milliseconds limit = std::chrono::seconds(20),
      const std::string& program = "gtk-sni-tray-standalone");
  ~TrayHost();  // ends the host
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The watcher's RegisteredStatusNotifierItems, as it lists them.
  Result<std::vector<std::string>> registered();
  bool any_item_registered();
  // Waits until the watcher lists an item whose bus name belongs to process `pid`,
  // asking every `poll`.
  Result<TrayItem> wait_for_item(pid_t pid, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // The entries of the item's menu (its `Menu` property, then GetLayout).
  Result<std::vector<TrayMenuEntry>> menu_layout(const TrayItem& item);
  // Sends Event(node_id, "clicked", 0, 0) to the item's menu. A program that
  // leaves the bus before it answers (it quit on the click) counts as clicked.
  Status click(const TrayItem& item, int node_id);

  struct Impl;

 private:
  explicit TrayHost(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<TrayHost>> start_once(std::chrono::milliseconds limit, const std::string& program,
                                                      bool& worth_another);
  std::unique_ptr<Impl> impl_;
};

// Whether any owner of org.kde.StatusNotifierWatcher is on the session bus.
bool watcher_running();

}  // namespace kalo::test
