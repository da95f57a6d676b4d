/*
 * Tests the two tray network tasks, run_startup_network_status_check and
 * run_toggle_network_connection, by running each on a kalo::shell::Runtime through run_captured,
 * which captures stdout and stderr until the task has finished. A FakeFolder supplies a scripted
 * client (or none), settings that point at it, and a log of the arguments the client was run with.
 * A FakeMenuItem records every change a task makes to the menu item. Expected output is written
 * with the placeholders CLI and OPENER, which are filled in with each folder's real paths before
 * an exact comparison. The last test runs two toggles at once against a local HTTPS package
 * server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "fakes.hpp"
#include "network.hpp"
#include "run_task.hpp"

namespace {

using namespace kalo::tailscale;
using namespace kalo::tailscale::test;
using kalo::launcher::run_startup_network_status_check;
using kalo::launcher::run_toggle_network_connection;

// Records what the tasks do to the item: "text:<text>" and "icon:connect" /
// "icon:disconnect".
class FakeMenuItem : public kalo::shell::MenuItem {
 public:
  const std::string& id() const override { return id_; }
  kalo::Status set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("text:" + text);
    return kalo::success();
  }
  kalo::Status set_icon(kalo::shell::Image icon) override {
    std::lock_guard lock(mutex_);
    // Tells the two icons apart by the first byte of their pixels: icon(1) is recorded as connect,
    // and any other tag as disconnect.
    calls_.push_back(std::string("icon:") + (icon.rgba.at(0) == 1 ? "connect" : "disconnect"));
    return kalo::success();
  }
  // Returns a copy taken under the lock, so the test compares a stable snapshot while runtime
  // threads may still write.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::string id_ = "tailscale";
  // Guards calls_, since the tasks write from runtime threads while the test reads through
  // calls(); it is mutable so the const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A 1×1 image whose three colour bytes all hold tag and whose alpha is 255. The tests pass icon(1)
// then icon(2), and the expected looks show that the second is the one set while the client is
// running.
kalo::shell::Image icon(std::uint8_t tag) { return kalo::shell::Image{{tag, tag, tag, 255}, 1, 1}; }

// The item changes expected for each state: text first, then icon, in the order FakeMenuItem
// records them.
const std::vector<std::string> kConnectLook = {"text:Connect to KALO", "icon:connect"};
const std::vector<std::string> kDisconnectLook = {"text:Disconnect from KALO", "icon:disconnect"};
const std::string kUrl = "https://login.example.test/a/9a8b7c";

// Each search resumes after the inserted text, so a replacement that contains `from` is not
// rewritten again. For example, replacing "CLI" with "/t/CLI" in "a CLI" gives "a /t/CLI" and
// stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

struct Console {
  std::string out;
  std::string err;
};

// Capture starts before the task is spawned, so output written from runtime threads is caught. The
// wait on the future keeps both captures open until the promise handed to deliver_void is
// fulfilled, and only then are the streams read.
template <class Task>
Console run_captured(kalo::shell::Runtime& runtime, Task task) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::promise<void> done;
  auto finished = done.get_future();
  runtime.spawn(deliver_void(std::move(task), &done));
  finished.get();
  Console console;
  console.out = testing::internal::GetCapturedStdout();
  console.err = testing::internal::GetCapturedStderr();
  return console;
}

// The line printed before each status query; CLI stands for the fake client's path and is filled
// in for each case.
const std::string kChecking = "📡 Checking status with command: CLI\n";

// One startup case: out must match exactly, err only as a prefix, and item lists the expected menu
// item changes.
struct StartupCase {
  std::string name;
  std::optional<std::string> status;  // nothing: no client
  std::string out;
  std::string err;
  std::vector<std::string> item;
};

TEST(StartupNetworkStatusCheck, ShowsWhatTheClientReports) {
  const StartupCase cases[] = {
      {"client missing", std::nullopt,
       "📡 Checking Tailscale status on startup...\n⚠️  Tailscale not installed.\n📡 Tailscale connected: false\n", "",
       kConnectLook},
      {"running", status_json("Running"),
       "📡 Checking Tailscale status on startup...\n" + kChecking +
           "📡 Tailscale BackendState: Running\n📡 Tailscale connected: true\n",
       "", kDisconnectLook},
      {"needs login", status_json("NeedsLogin"),
       "📡 Checking Tailscale status on startup...\n" + kChecking +
           "📡 Tailscale BackendState: NeedsLogin\n📡 Tailscale connected: false\n",
       "", kConnectLook},
      {"broken output", "echo 'not json'", "📡 Checking Tailscale status on startup...\n" + kChecking,
       "❌ Failed to check Tailscale status on startup: Failed to parse Tailscale status: ", {}},
  };
  kalo::shell::Runtime runtime(2, 2);
  for (const auto& c : cases) {
    // A fresh folder for each case, so one case's client and call log never reach the next. With
    // no status script, no client is installed at all.
    FakeFolder fakes;
    if (c.status) {
      ClientScript script;
      script.status = *c.status;
      fakes.install_client(script);
    }
    auto item = std::make_shared<FakeMenuItem>();
    const Console console =
        run_captured(runtime, run_startup_network_status_check(fakes.settings(), item, icon(1), icon(2)));
    EXPECT_EQ(console.out, replace_all(c.out, "CLI", fakes.cli().string())) << c.name;
    // err is compared as a prefix because the parse error's own detail follows it; an empty
    // expected err accepts any stderr.
    EXPECT_EQ(console.err.substr(0, c.err.size()), c.err) << c.name;
    // A status that cannot be parsed leaves the item untouched, while a missing client still shows
    // the connect look.
    EXPECT_EQ(item->calls(), c.item) << c.name;
  }
}

// One toggle case: opener_code is the exit code of the fake browser opener, and calls lists the
// arguments the client was run with, in order.
struct ToggleCase {
  std::string name;
  std::optional<ClientScript> client;  // nothing: no client at all
  int opener_code;
  std::string out;
  std::string err;
  std::vector<std::string> item;
  std::vector<std::string> calls;  // of the client
};

// Printed each time a join starts while the client is already present.
const std::string kJoinStart =
    "🔗 Join KALO Network requested.\n✅ Tailscale is already installed. Skipping installation.\n"
    "🔗 Getting authentication URL...\n🔗 Running tailscale up to get auth URL...\n";
// Each line the fake `up` prints is echoed with a prefix, blank lines included, before the URL
// found in it is handed to the opener.
const std::string kPromptLines =
    "📄 Tailscale output: \n📄 Tailscale output: To authenticate, visit:\n📄 Tailscale output: \n"
    "📄 Tailscale output: \t" + kUrl + "\n🌐 Opening browser for authentication...\n🔗 URL: " + kUrl + "\n";

// By default `up` reports success at once and logout exits 0.
ClientScript client(std::string status, std::string up = "echo Success.", std::string logout = "exit 0") {
  return ClientScript{std::move(status), std::move(up), std::move(logout)};
}

TEST(ToggleNetworkConnection, DecidesByTheClientsStateNow) {
  // In the login cases the status script keeps answering NeedsLogin, so the re-check after setup
  // prints that state again and the item is never changed. "up fails silently" shows that status
  // output which is not JSON counts as not connected, and that a failed `up` is reported while
  // setup still ends with a re-check.
  const ToggleCase cases[] = {
      {"running: leaves", client(status_json("Running")), 0,
       kChecking + "📡 Tailscale BackendState: Running\n🔌 Disconnecting from KALO Network...\n✅ Disconnected.\n", "",
       kConnectLook, {"status --json", "logout"}},
      {"logout fails", client(status_json("Running"), "", "exit 1"), 0,
       kChecking + "📡 Tailscale BackendState: Running\n🔌 Disconnecting from KALO Network...\n",
       "❌ Failed to disconnect: Tailscale logout failed with exit code: Some(1)\n", {}, {"status --json", "logout"}},
      {"needs login: opens the login page", client(status_json("NeedsLogin"), login_prompt_then_block(kUrl)), 0,
       kChecking + "📡 Tailscale BackendState: NeedsLogin\n" + kJoinStart + kPromptLines +
           "🔒 Please complete authentication in your browser.\n✅ Tailscale setup complete!\n" + kChecking +
           "📡 Tailscale BackendState: NeedsLogin\n",
       "", {}, {"status --json", "up", "status --json"}},
      {"already logged in meanwhile", client(status_json("NeedsLogin"), "echo Success.; exec sleep 30"), 0,
       kChecking + "📡 Tailscale BackendState: NeedsLogin\n" + kJoinStart +
           "📄 Tailscale output: Success.\n✅ Tailscale is already authenticated and running.\n"
           "✅ Tailscale setup complete!\n" + kChecking + "📡 Tailscale BackendState: NeedsLogin\n",
       "", {}, {"status --json", "up", "status --json"}},
      {"opener fails", client(status_json("NeedsLogin"), login_prompt_then_block(kUrl)), 1,
       kChecking + "📡 Tailscale BackendState: NeedsLogin\n" + kJoinStart + kPromptLines,
       "❌ Tailscale setup error: Failed to open browser: \"OPENER\" \"" + kUrl + "\" exited with Some(1)\n", {},
       {"status --json", "up"}},
      {"up fails silently", client("echo not-json", "exit 1"), 0,
       kChecking + kJoinStart + "✅ Tailscale setup complete!\n" + kChecking,
       "❌ Error getting auth URL: tailscale up failed with exit code: Some(1)\n", {},
       {"status --json", "up", "status --json"}},
      {"no client and no installer of our own", std::nullopt, 0,
       "⚠️  Tailscale not installed.\n🔗 Join KALO Network requested.\n",
       "❌ Tailscale setup error: Tailscale is not installed at CLI. Install it with the system's package manager.\n",
       {}, {}},
  };
  kalo::shell::Runtime runtime(2, 2);
  for (const auto& c : cases) {
    FakeFolder fakes;
    if (c.client) fakes.install_client(*c.client);
    ClientSettings settings = fakes.settings();
    // The opener is replaced by a fake program that exits with opener_code; its path fills OPENER
    // in the expected error.
    settings.opener = program_opener(fakes.opener(c.opener_code));
    auto item = std::make_shared<FakeMenuItem>();
    const Console console = run_captured(runtime, run_toggle_network_connection(settings, item, icon(1), icon(2)));
    const auto fill = [&](const std::string& text) {
      return replace_all(replace_all(text, "OPENER", fakes.path("bin/opener").string()), "CLI", fakes.cli().string());
    };
    EXPECT_EQ(console.out, fill(c.out)) << c.name;
    EXPECT_EQ(console.err, fill(c.err)) << c.name;
    EXPECT_EQ(item->calls(), c.item) << c.name;
    EXPECT_EQ(fakes.calls(), c.calls) << c.name;
    // Only the cases whose `up` prints the prompt and then blocks ("needs login" and "opener
    // fails"): the opener got exactly the URL once, and the blocked `up` does not remain.
    if (c.client && c.client->up == login_prompt_then_block(kUrl)) {
      EXPECT_EQ(read_lines(fakes.path("opener.log")), std::vector<std::string>{kUrl}) << c.name;
      // up was killed and reaped: not even a zombie is left.
      const pid_t up = std::stoi(read_file(fakes.path("pid-up")));
      struct stat info {};
      // A zombie still has its /proc entry, so a failing stat shows the process was reaped as
      // well.
      EXPECT_NE(::stat(("/proc/" + std::to_string(up)).c_str(), &info), 0) << c.name;
    }
  }
}

TEST(ToggleNetworkConnection, ClientPathThatIsAFolder) {
  kalo::shell::Runtime runtime(2, 2);
  FakeFolder fakes;
  // The client path is a folder, so running it fails with permission denied, both for the status
  // check and for `up`.
  fs::create_directories(fakes.cli());
  auto item = std::make_shared<FakeMenuItem>();
  const Console console =
      run_captured(runtime, run_toggle_network_connection(fakes.settings(), item, icon(1), icon(2)));
  // The failing status check is dropped and counts as not connected.
  const std::string checking = replace_all(kChecking, "CLI", fakes.cli().string());
  // There is no BackendState line, because the failed check prints only the query line; the join
  // still ends with a re-check.
  EXPECT_EQ(console.out, checking + kJoinStart + "✅ Tailscale setup complete!\n" + checking);
  EXPECT_EQ(console.err, "❌ Error getting auth URL: Failed to spawn tailscale up: Permission denied (os error 13)\n");
  EXPECT_TRUE(item->calls().empty());
}

// Two clicks while the client is missing: one download and installation, the
// delay before `up`, and both joins go on to the login step.
TEST(ToggleNetworkConnection, MissingClientIsInstalledOnceForTwoClicks) {
  kalo::shell::Runtime runtime(4, 4);
  FakeFolder fakes;
  // Serves the package files from the folder; server.paths() later lists every path that was
  // requested, in order.
  HttpsPackageServer server(fakes.root(), [&](const std::string& path) { return package_routes(server, path); });
  // The installed client reports Running once it is up.
  fakes.prepare_install(client(status_json("Running"), "date +%s%N > '" + fakes.path("up-at").string() +
                                                           "'; echo Success.; exec sleep 30"));
  ClientSettings settings = fakes.settings();
  InstallSettings install;
  install.package_url = server.url("/stable/pkg");
  // A folder name with a space, so the installer must receive the package path as one argument.
  install.temp_dir = fakes.path("tmp dir");
  fs::create_directories(install.temp_dir);
  install.ca_file = server.ca_file().string();
  install.connect_timeout = std::chrono::seconds(5);
  // Checked at the end: `up`, which writes its start time to up-at, may start no sooner than this
  // after the installer ran.
  install.post_install_delay = std::chrono::milliseconds(300);
  install.osascript = fakes.osascript(0);
  install.check_signature = fake_signature_check;
  settings.install = install;

  auto item = std::make_shared<FakeMenuItem>();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::promise<void> first;
  std::promise<void> second;
  auto first_done = first.get_future();
  auto second_done = second.get_future();
  // Both toggles start together on the same settings and item, so they race for the missing
  // client.
  runtime.spawn(deliver_void(run_toggle_network_connection(settings, item, icon(1), icon(2)), &first));
  runtime.spawn(deliver_void(run_toggle_network_connection(settings, item, icon(1), icon(2)), &second));
  first_done.get();
  second_done.get();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // Neither task reports an error.
  EXPECT_EQ(err, "");
  // One installer run, with the package downloaded into the temp folder.
  EXPECT_EQ(read_lines(fakes.path("installer.log")),
            (std::vector<std::string>{"-pkg", (install.temp_dir / "Tailscale.pkg").string(), "-target", "/"}));
  // Exactly two requests: the package location once and the file it leads to once.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/stable/pkg", "/files/real.pkg"}));
  // Counts the non-overlapping occurrences of a line in the captured output.
  const auto count = [&out](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("⬇️ Downloading Tailscale...\n"), 1u) << out;
  EXPECT_EQ(count("✅ Installation complete. Starting Tailscale...\n"), 1u) << out;
  EXPECT_EQ(count("🔗 Join KALO Network requested.\n"), 2u) << out;
  EXPECT_EQ(count("✅ Tailscale setup complete!\n"), 2u) << out;
  // Each join ends with a re-check that finds Running, so the disconnect look is set twice.
  EXPECT_EQ(item->calls(), (std::vector<std::string>{kDisconnectLook[0], kDisconnectLook[1], kDisconnectLook[0],
                                                     kDisconnectLook[1]}));
  // `up` came no sooner than the delay after the installer.
  const long long installed_at = std::stoll(read_file(fakes.path("installed-at")));
  const long long up_at = std::stoll(read_file(fakes.path("up-at")));
  // The times are compared in nanoseconds: 300 ms is 300 × 1000 × 1000 = 300,000,000 ns.
  EXPECT_GE(up_at - installed_at, 300LL * 1000 * 1000);
}

}  // namespace
