// The real kalo-launcher under a virtual display with a StatusNotifier host: its
// tray menu, the window `browser` on a loopback page, the close policy, Quit,
// and the start-up exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "kalo/test/tray_host.hpp"
#include "kalo/support/json.hpp"
#include "kalo/test/x11_windows.hpp"
#include "kalo/test/desktop.hpp"

namespace kalo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string unique_name() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  char text[32];
  std::snprintf(text, sizeof text, "kalo-dummy-%08llx", static_cast<unsigned long long>(random() & 0xffffffffULL));
  return text;
}

// Process ids whose executable has this file name.
std::vector<pid_t> processes_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error).filename() == name) found.push_back(std::stoi(number));
  }
  return found;
}

// A working folder with appsettings.json (or none), and the launcher started in it.
class Launcher {
 public:
  explicit Launcher(const std::optional<std::string>& settings) {
    if (settings) write_file(folder_ / "appsettings.json", *settings);
    const std::string command = "cd '" + folder_.path().string() + "' && exec '" KALO_LAUNCHER_PROGRAM "'";
    child_.emplace(ChildOptions{{"/bin/sh", "-c", command}, {}, false, false});
  }
  Child& child() { return *child_; }
  const TempDir& folder() const { return folder_; }

 private:
  TempDir folder_;
  std::optional<Child> child_;
};

std::string settings_json(const std::string& url, const std::string& exename, const std::string& extra = "") {
  return "{\"url\":" + json::quote(url) + ",\"exename\":" + json::quote(exename) +
         ",\"update_url\":\"http://127.0.0.1:9/feed\"" + extra + "}";
}

std::vector<std::string> labels(const std::vector<TrayMenuEntry>& entries) {
  std::vector<std::string> all;
  for (const auto& e : entries) all.push_back(e.label);
  return all;
}

std::vector<std::string> targets(const LoopbackHttpServer& server, const std::string& path_prefix) {
  std::vector<std::string> found;
  for (const auto& r : server.requests()) {
    if (r.target.starts_with(path_prefix)) found.push_back(r.target);
  }
  return found;
}

TEST(LauncherTray, MenuLaunchCloseRelaunchAndQuit) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  LoopbackHttpServer server([](const Request&) { return http_reply(200, "OK", "<html><body>kalo</body></html>", "Content-Type: text/html\r\n"); });
  // A quote and a backslash in path and query; a running copy of the program
  // that start-up must end.
  const std::string url = server.url("/it's\\page?q='a\\b");
  const std::string dummy = unique_name();
  TempDir bin;
  std::filesystem::copy_file("/bin/sleep", bin / dummy);
  Child old_copy(ChildOptions{{(bin / dummy).string(), "60"}, {}, false, false});
  ASSERT_TRUE(wait_until([&] { return processes_named(dummy).size() == 1; }, 5s));

  Launcher launcher(settings_json(url, (bin / dummy).string(), ",\"process_name\":\"" + dummy + "\",\"exeargs\":[\"60\"]"));
  Child& program = launcher.child();
  auto item = (*host)->wait_for_item(program.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << program.output();
  EXPECT_EQ(old_copy.wait_exit(5s), std::nullopt);  // ended by a signal
  EXPECT_FALSE(old_copy.alive());
  ASSERT_TRUE(program.wait_for_line("✅ Tray icon built successfully.", 10s)) << program.output();
  EXPECT_THAT(program.output(), HasSubstr("💀 Found process " + dummy + ". Killing...\n"));
  EXPECT_THAT(program.output(), HasSubstr("📝 With arguments: [\"60\"]\n✅ Successfully started " + (bin / dummy).string()));
  EXPECT_EQ(processes_named(dummy).size(), 1u);  // the copy the launcher started

  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_THAT(labels(*menu), ElementsAre("Launch", "Update", "Connect to KALO", "Quit"));
  for (const auto& entry : *menu) {
    SCOPED_TRACE(entry.label);
    EXPECT_TRUE(entry.has_icon);
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.type, "");
  }

  // Launch: a new window on the address.
  ASSERT_TRUE((*host)->click(*item, menu->at(0).id).ok());
  ASSERT_TRUE(program.wait_for_line("🖱️ Tray menu event received: launch", 10s)) << program.output();
  ASSERT_TRUE(program.wait_for_line("🚀 Launch requested. Opening URL: " + url, 5s)) << program.output();
  ASSERT_TRUE(wait_until([&] { return targets(server, "/it").size() == 1; }, 20s)) << program.output();
  X11Windows display;
  ASSERT_TRUE(display.ok());
  unsigned long browser = 0;
  ASSERT_TRUE(wait_until([&] { return (browser = display.find(program.pid(), "KALO")) != 0 && display.viewable(browser); }, 10s));

  // Closing hides it; the launcher stays.
  display.request_close(browser);
  ASSERT_TRUE(wait_until([&] { return !display.viewable(browser); }, 10s));
  // A menu read is answered on the main thread: it has handled the close by then.
  ASSERT_TRUE((*host)->menu_layout(*item).ok());
  EXPECT_TRUE(program.alive());
  EXPECT_EQ(display.find(program.pid(), "KALO"), browser);

  // Launch again: the same window, shown and sent to the same address again.
  ASSERT_TRUE((*host)->click(*item, menu->at(0).id).ok());
  ASSERT_TRUE(wait_until([&] { return targets(server, "/it").size() == 2; }, 20s)) << program.output();
  EXPECT_TRUE(wait_until([&] { return display.viewable(browser); }, 10s));
  const auto loads = targets(server, "/it");
  EXPECT_EQ(loads[0], loads[1]);
  // The browser's own form of the address, the same for the new window and the
  // script: a slash for the path's backslash, the query's quote escaped.
  EXPECT_EQ(loads[0], "/it's/page?q=%27a\\b");

  // Quit: the configured program is killed, then the launcher ends with 0.
  ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  while (program.read_line(100ms)) {
  }
  EXPECT_THAT(program.output(), HasSubstr("🛑 Quit requested. Killing process and exiting.\n💀 Scanning processes to kill: " + dummy));
  EXPECT_TRUE(wait_until([&] { return processes_named(dummy).empty(); }, 5s));
}

TEST(LauncherTray, UrlThatIsNotAbsoluteOpensNothing) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  // A program that cannot start does not keep the tray from coming up either.
  const std::string missing = unique_name();
  Launcher launcher(settings_json("example", missing));
  Child& program = launcher.child();
  auto item = (*host)->wait_for_item(program.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << program.output();
  EXPECT_TRUE(program.wait_for_line("❌ Failed to start " + missing + ": No such file or directory", 10s));
  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_EQ(menu->size(), 4u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE((*host)->click(*item, menu->at(0).id).ok());
    const auto line = program.wait_for_line("❌ Failed to parse URL 'example': ", 10s);
    ASSERT_TRUE(line) << program.output();
    EXPECT_GT(line->size(), std::string("❌ Failed to parse URL 'example': ").size());  // the parser's reason
  }
  X11Windows display;
  ASSERT_TRUE(display.ok());
  EXPECT_EQ(display.find(program.pid(), "KALO"), 0ul);

  // Update only announces itself here; the check runs on a worker.
  ASSERT_TRUE((*host)->click(*item, menu->at(1).id).ok());
  EXPECT_TRUE(program.wait_for_line("🔄 Update requested.", 10s)) << program.output();
  ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

// A tray launcher lives all day: its hidden update window costs no WebKit process
// until the user first asks for an update.
TEST(LauncherTray, TheUpdateWindowStartsWebKitOnlyWhenFirstShown) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  Launcher launcher(settings_json("http://127.0.0.1:9/", unique_name()));
  Child& program = launcher.child();
  auto item = (*host)->wait_for_item(program.pid(), 30s);
  ASSERT_TRUE(item.ok()) << item.error() << program.output();
  // The start-up check ends here (the build tree's program is not installed),
  // after it has sent its events to the window; a menu read, answered on the
  // main thread, comes after their delivery there.
  ASSERT_TRUE(program.wait_for_line("🔄 Checking for updates from: ", 10s)) << program.output();
  ASSERT_TRUE(program.wait_for_line("⚠️  Failed to initialise the kalo update framework's UpdateManager.", 10s))
      << program.output();
  ASSERT_TRUE((*host)->menu_layout(*item).ok());
  EXPECT_EQ(webkit_processes(program.pid()), 0);

  auto menu = (*host)->menu_layout(*item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_EQ(menu->size(), 4u);
  ASSERT_TRUE((*host)->click(*item, menu->at(1).id).ok());
  X11Windows display;
  ASSERT_TRUE(display.ok());
  unsigned long window = 0;
  EXPECT_TRUE(wait_until([&] {
    return (window = display.find(program.pid(), "KALO Platform Updater")) != 0 && display.viewable(window);
  }, 10s));
  EXPECT_TRUE(wait_until([&] { return webkit_processes(program.pid()) > 0; }, 10s));
  ASSERT_TRUE((*host)->click(*item, menu->at(3).id).ok());
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
}

TEST(LauncherStartup, NoTrayModeSkipsTheIconAndExitsAfterTheCheck) {
  auto host = TrayHost::start();
  ASSERT_TRUE(host.ok()) << host.error();
  Launcher launcher(settings_json("http://127.0.0.1:9/", unique_name(), ",\"create_system_tray\":false"));
  Child& program = launcher.child();
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  while (program.read_line(100ms)) {
  }
  EXPECT_THAT(program.output(), HasSubstr("⚠️ System tray creation skipped based on configuration.\n"));
  EXPECT_THAT(program.output(), Not(HasSubstr("Tray icon built")));
  EXPECT_FALSE((*host)->any_item_registered());
}

TEST(LauncherStartup, WithoutUsableSettingsNothingIsKilledOrStarted) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    bool found;
  };
  const Case cases[] = {{"no file", std::nullopt, false}, {"broken file", std::string("{\"url\":"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher(c.settings);
    Child& program = launcher.child();
    EXPECT_EQ(program.wait_exit(30s), 101);
    while (program.read_line(100ms)) {
    }
    const std::string& out = program.output();
    EXPECT_THAT(out, HasSubstr("🚀 Application starting...\n"));
    EXPECT_THAT(out, HasSubstr("🚀 KALOLauncher lib starting...\n📂 Attempting to load appsettings.json...\n"));
    EXPECT_THAT(out, HasSubstr("❌ CRITICAL ERROR: Failed to load appsettings.json. Make sure it exists in the working directory.\n"));
    EXPECT_THAT(out, HasSubstr("Failed to load appsettings.json\n"));
    EXPECT_EQ(out.find("⚠️ Failed to find appsettings.json in any expected location.") != std::string::npos, !c.found);
    EXPECT_THAT(out, Not(HasSubstr("💀")));
    EXPECT_THAT(out, Not(HasSubstr("🚀 Starting process")));
    EXPECT_THAT(out, Not(HasSubstr("🏗️")));
  }
}

}  // namespace
}  // namespace kalo::test
