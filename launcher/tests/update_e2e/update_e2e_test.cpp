// End to end with the real launcher in no-tray mode: version 0.1.0 installed
// from the release packer's output finds, downloads, applies and restarts into
// 0.2.0 served from a loopback feed, and each version kills and starts the
// configured dummy program; every failure leaves 0.1.0 current and running, with
// no update looping. The installation's menu entry starts whichever version is current.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <map>
#include <random>

#include "../../../support/tests/patience.hpp"
#include "../../../updates/tests/update_fixture.hpp"
#include "kalo/support/json.hpp"
#include "kalo/updates/installation.hpp"

extern char** environ;

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using updates::test::read_text;
using updates::test::TempDir;
using updates::test::write_text;

// How long one run (a launch with its update and restart, or one call of the
// release tool) may take before it is killed, stretched for a busy machine.
const auto kRunLimit = kalo::test::patient(std::chrono::seconds(30));
// The program gives a transfer up after this many seconds without a byte: short,
// so a stalled server fails soon, yet long enough for a busy machine's pauses.
const std::string kLowSpeedSeconds =
    std::to_string(std::max<long long>(1, kalo::test::patient(std::chrono::seconds(1)).count() / 1000));

struct ProgramRun {
  std::vector<int> exits;    // normal ends of the program and of the helper it left behind, in order
  std::vector<int> signals;  // ends of the program or the helper by a signal
  std::string out, err;
  bool timed_out = false;
};

constexpr const char* kProgramName = "kalo-launcher-update-e2e";

// A /proc file that may vanish while it is read: empty then.
std::string read_proc_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// The live processes of a group by executable name (the web engine's helpers
// included); `zombies` counts the group's processes that have ended but are not
// reaped yet (a leader whose other threads still run cannot be reaped).
std::map<pid_t, std::string> group_members(pid_t group, int& zombies) {
  std::map<pid_t, std::string> members;
  zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 4, "%d %d", &ppid, &pgrp) != 2 || pgrp != group) continue;
    if (state == 'Z') {
      ++zombies;
      continue;
    }
    std::error_code ec;
    members[std::stoi(number)] = fs::read_symlink(entry.path() / "exe", ec).filename().string();
  }
  return members;
}

// Runs a program in its own process group and waits until nothing of that group
// but copies of the dummy program is left; this process adopts the orphans.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                       const fs::path& io, const fs::path& cwd = {}, const std::string& dummy = "-") {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  ProgramRun run;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    run.err = "cannot start " + argv[0];
    return run;
  }
  // Statuses are kept for the program, the helper (which becomes the program)
  // and copies of the dummy; orphans of the web engine are reaped and ignored.
  std::map<pid_t, std::string> seen;
  bool program_reaped = false;
  auto reap = [&] {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      const std::string name = seen.count(ended) ? seen[ended] : "";
      const bool ours = ended == pid || name == kProgramName || name == "kalo-update-helper";
      program_reaped = program_reaped || ended == pid;
      if (WIFEXITED(status) && ours) run.exits.push_back(WEXITSTATUS(status));
      else if (WIFSIGNALED(status) && ours) run.signals.push_back(WTERMSIG(status));
    }
  };
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  for (;;) {
    int zombies = 0;
    // An ended process whose status is not in yet is waited for too.
    bool busy = false;
    for (const auto& [member, name] : group_members(pid, zombies)) {
      // A process caught while it exits has no executable link any more: keep
      // the name it was seen with, or its status would not count as ours.
      if (!name.empty()) seen[member] = name;
      busy = busy || name != dummy;
    }
    reap();
    // A group leader that shows as a zombie cannot be reaped before its last thread ends.
    busy = busy || !program_reaped || zombies > 0;
    if (!busy) break;
    if (std::chrono::steady_clock::now() > until) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reap();
  run.out = read_text(io / "out");
  run.err = read_text(io / "err");
  return run;
}

int tool(const std::vector<std::string>& args, const fs::path& io) {
  std::vector<std::string> argv{KALO_RELEASE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun r = run_program(argv, {}, io);
  return r.exits.size() == 1 ? r.exits.front() : -1;
}

constexpr const char* kId = "kalo-launcher";
constexpr const char* kProgram = kProgramName;

std::string unique_dummy_name() {
  std::random_device seed;
  char text[40];
  std::snprintf(text, sizeof text, "kalo-update-dummy-%08x", static_cast<unsigned>(seed()));
  return text;
}

// Process ids whose executable has this file name.
std::vector<pid_t> processes_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string number = entry.path().filename();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).filename() == name) found.push_back(std::stoi(number));
  }
  return found;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  // The maker's side, once for all tests of a run (packing the program takes
  // the time): a key pair of the test's own and two packed releases whose
  // settings name the suite's one loopback feed. Made by the first test, so a
  // failure here fails that test instead of skipping them all.
  static void prepare_suite() {
    if (suite_dir_) return;
    suite_dir_ = new TempDir;
    server_ = new updates::test::FeedServer;
    const fs::path base = suite_dir_->path();
    const fs::path io = base / "io";
    fs::create_directories(io);
    ASSERT_EQ(tool({"keygen", (base / "release.key").string()}, io), 0);
    public_key_ = read_text(io / "out");
    public_key_.pop_back();
    dummy_ = unique_dummy_name();
    fs::create_directories(base / "bin");
    fs::copy_file("/bin/sleep", base / "bin" / dummy_);
    write_text(base / "res/appsettings.json", settings_text());
    for (const char* version : {"0.1.0", "0.2.0"})
      ASSERT_EQ(tool({"pack", "--id", kId, "--version", version, "--program", KALO_E2E_LAUNCHER, "--helper",
                      KALO_UPDATE_HELPER, "--resources", (base / "res").string(), "--desktop", KALO_LAUNCHER_DESKTOP_DIR,
                      "--out", (base / "dist").string()},
                     io),
                0);
    ASSERT_EQ(tool({"feed", "--key", (base / "release.key").string(), "--out", (base / "dist").string(),
                    (base / "dist" / (std::string(kId) + "-0.2.0.tar.gz")).string()},
                   io),
              0);
  }
  static std::string settings_text() {
    const std::string program = (suite_dir_->path() / "bin" / dummy_).string();
    return "{\"url\":\"http://127.0.0.1:9/page\",\"exename\":" + json::quote(program) +
           ",\"process_name\":" + json::quote(dummy_) + ",\"exeargs\":[\"60\"],\"update_url\":" +
           json::quote(server_->url()) + ",\"create_system_tray\":false}";
  }
  static void TearDownTestSuite() {
    delete server_;
    delete suite_dir_;
  }

  UpdateEndToEnd() {
    prepare_suite();
    fs::create_directories(io());
    fs::copy(suite_dir_->path() / "dist", dist(), fs::copy_options::recursive);
    fs::copy_file(suite_dir_->path() / "release.key", dir_.path() / "release.key");
    fs::create_directories(dir_.path() / "res");
    fs::copy_file(suite_dir_->path() / "res/appsettings.json", dir_.path() / "res/appsettings.json");
    EXPECT_EQ(tool({"install", archive("0.1.0").string(), data().string()}, io()), 0);
    serve_dist();
    start_dummy();
  }
  ~UpdateEndToEnd() override {
    for (pid_t pid : processes_named(dummy_)) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  // A running copy of the configured program that start-up must end.
  void start_dummy() {
    const std::string program = (suite_dir_->path() / "bin" / dummy_).string();
    std::vector<std::string> argv{program, "60"};
    std::vector<char*> args{argv[0].data(), argv[1].data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    const auto until = std::chrono::steady_clock::now() + kalo::test::patient(std::chrono::seconds(5));
    while (processes_named(dummy_).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string kill_line() const { return "💀 Found process " + dummy_ + ". Killing...\n"; }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  fs::path io() const { return dir_.path() / "io"; }
  fs::path dist() const { return dir_.path() / "dist"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path root() const { return data() / kId; }
  fs::path archive(const std::string& v) const { return dist() / (std::string(kId) + "-" + v + ".tar.gz"); }
  fs::path installed_program() const { return root() / "current/bin" / kProgram; }

  void serve_dist() {
    for (const auto& e : fs::directory_iterator(dist()))
      if (e.is_regular_file()) server_->set_file(e.path().filename().string(), read_text(e.path()));
  }
  ProgramRun launch(std::vector<std::string> args = {}, const fs::path& program = {}, const fs::path& cwd = {}) {
    args.insert(args.begin(), (program.empty() ? installed_program() : program).string());
    return run_program(args, {"KALO_E2E_UPDATE_KEY=" + public_key_, "KALO_E2E_LOW_SPEED_SECONDS=" + kLowSpeedSeconds}, io(),
                       cwd.empty() ? dir_.path() : cwd, dummy_);
  }
  // A command other than the program that starts it, with the program's environment.
  ProgramRun launch_with(const std::vector<std::string>& argv) {
    return run_program(argv, {"KALO_E2E_UPDATE_KEY=" + public_key_, "KALO_E2E_LOW_SPEED_SECONDS=" + kLowSpeedSeconds}, io(), dir_.path(),
                       dummy_);
  }
  std::string current() const { return fs::read_symlink(root() / "current").string(); }

  static inline TempDir* suite_dir_ = nullptr;
  static inline updates::test::FeedServer* server_ = nullptr;
  static inline std::string public_key_;
  static inline std::string dummy_;
  TempDir dir_;
};

TEST_F(UpdateEndToEnd, FindsDownloadsAppliesAndRestartsIntoTheNewVersion) {
  ProgramRun r = launch({"--some-flag"});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // 0.1.0 ends with 0 as the framework hands over; the helper becomes 0.2.0, which exits with 0.
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_TRUE(r.signals.empty());
  EXPECT_EQ(current(), "versions/0.2.0");
  const std::string exit_line = "🚪 No tray mode. Update check finished (no update applied). Exiting.\n";
  // In this order; the start-up's other task may print between them.
  const std::size_t available = r.out.find("📦 Update available: 0.2.0\n");
  ASSERT_NE(available, std::string::npos) << r.out << r.err;
  const std::size_t found = r.out.find("✅ Download complete. Restarting to apply update...\n", available);
  ASSERT_NE(found, std::string::npos) << r.out << r.err;
  // The restarted version's own run: it kills and starts the program again,
  // finds nothing newer and leaves.
  const std::size_t restarted = r.out.find("🚀 Application starting...", found);
  ASSERT_NE(restarted, std::string::npos) << r.out;
  const std::string second = r.out.substr(restarted);
  EXPECT_NE(second.find(kill_line()), std::string::npos) << second;
  EXPECT_NE(second.find("✅ No updates found\n" + exit_line), std::string::npos) << second;
  EXPECT_EQ(count(r.out, exit_line), 1u) << "only the restarted version exits by the check";
  EXPECT_EQ(count(r.out, kill_line()), 2u) << r.out;
  EXPECT_EQ(processes_named(dummy_).size(), 1u) << "the copy that 0.2.0 started";
  EXPECT_FALSE(fs::exists(root() / "packages/pending.json"));
}

TEST_F(UpdateEndToEnd, TheMenuEntryStartsTheInstalledVersionAndAfterTheUpdateTheNewOne) {
  const fs::path entry = data() / "applications/com.kalo.launcher.desktop";
  ProgramRun validated = run_program({"/usr/bin/desktop-file-validate", entry.string()}, {}, io());
  EXPECT_EQ(validated.exits, std::vector<int>{0}) << validated.out << validated.err;
  EXPECT_EQ(validated.out + validated.err, "");
  const std::string text = read_text(entry);
  const std::vector<std::string> lines{"Name=KALOLauncher", "Comment=KALOLauncher System Tray App",
                                       "Exec=\"" + installed_program().string() + "\"", "Icon=com.kalo.launcher"};
  for (const std::string& line : lines)
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::exists(data() / "icons/hicolor" / size / "apps/com.kalo.launcher.png")) << size;

  // Started as a desktop starts it: GLib's launcher reads the entry.
  const std::vector<std::string> from_menu{"/usr/bin/gio", "launch", entry.string()};
  ProgramRun first = launch_with(from_menu);
  ASSERT_FALSE(first.timed_out) << first.out << first.err;
  EXPECT_NE(first.out.find("📦 Update available: 0.2.0\n"), std::string::npos) << first.out << first.err;
  EXPECT_EQ(current(), "versions/0.2.0");

  ProgramRun second = launch_with(from_menu);
  ASSERT_FALSE(second.timed_out) << second.out << second.err;
  EXPECT_EQ(count(second.out, "🚀 Application starting..."), 1u) << second.out;
  EXPECT_NE(second.out.find("/versions/0.2.0/bin/../Resources/appsettings.json"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("✅ No updates found\n"), std::string::npos) << second.out << second.err;
}

TEST_F(UpdateEndToEnd, EveryFailureLeavesTheInstalledVersionRunningWithoutALoop) {
  const std::string archive_bytes = read_text(archive("0.2.0"));
  const std::string whole = kalo::test::http_reply(200, "OK", archive_bytes).bytes;
  const std::string archive_name = std::string(kId) + "-0.2.0.tar.gz";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* line;  // expected on the console
  };
  const Case cases[] = {
      {"feed missing", [&] { server_->set_reply("feed.json", kalo::test::http_reply(404, "Not Found", "")); },
       "❌ Error checking for updates: Cannot fetch"},
      {"bad signature", [&] { server_->set_file("feed.json.sig", std::string(86, 'A') + "=="); },
       "❌ Error checking for updates: The feed's signature does not match"},
      {"archive with a bad hash", [&] {
         std::string changed = archive_bytes;
         changed[changed.size() / 2] ^= 1;
         server_->set_file(archive_name, changed);
       }, "❌ Failed to download updates: The archive kalo-launcher-0.2.0.tar.gz fails its SHA-256 check"},
      {"truncated archive", [&] { server_->set_reply(archive_name, {whole.substr(0, whole.size() - 100), false}); },
       "❌ Failed to download updates: Cannot fetch"},
      {"stalled server",
       [&] { server_->set_reply(archive_name, {whole.substr(0, whole.find("\r\n\r\n") + 4), true}); },
       "❌ Failed to download updates: Cannot fetch"},
      // Last: it replaces the published feed.
      {"empty feed", [&] {
         ASSERT_EQ(tool({"feed", "--key", (dir_.path() / "release.key").string(), "--out", dist().string(), "--id", kId},
                        io()),
                   0);
         serve_dist();
       }, "⚠️ Remote is empty\n"},
  };
  for (const Case& c : cases) {
    serve_dist();
    c.arrange();
    ProgramRun r = launch();
    ASSERT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exits, std::vector<int>{0}) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("🚪 No tray mode. Update check finished (no update applied). Exiting.\n"), std::string::npos)
        << c.what;
    EXPECT_EQ(count(r.out, "🚀 Application starting..."), 1u) << c.what << ": started once, no loop";
    EXPECT_EQ(current(), "versions/0.1.0") << c.what;
    EXPECT_FALSE(fs::exists(root() / "packages/pending.json")) << c.what;
    EXPECT_EQ(processes_named(dummy_).size(), 1u) << c.what;
  }
}

TEST_F(UpdateEndToEnd, AnArchiveThatLeavesItsFolderIsRefusedOnceAndNotRetried) {
  // Signed and hashed correctly, so only the helper's extraction can refuse it.
  TempDir evil;
  updates::test::write_entries(evil.path() / "a.tar.gz",
                               {{"manifest.json", updates::write_manifest({kId, "0.2.0", std::string("bin/") + kProgram})},
                                {std::string("bin/") + kProgram, read_text(KALO_E2E_LAUNCHER), AE_IFREG, 0755},
                                {"../../../escaped", "x"}});
  fs::copy_file(evil.path() / "a.tar.gz", archive("0.2.0"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(tool({"feed", "--key", (dir_.path() / "release.key").string(), "--out", dist().string(),
                  archive("0.2.0").string()}, io()), 0);
  serve_dist();
  ProgramRun r = launch();
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_NE(r.err.find("entry outside its folder"), std::string::npos) << r.err;
  // The old version started again and did not take the same release a second time.
  EXPECT_NE(r.err.find("❌ Error checking for updates: Version 0.2.0 could not be installed before"), std::string::npos)
      << r.err;
  EXPECT_EQ(count(r.out, "🚀 Application starting..."), 2u) << r.out;
  EXPECT_EQ(current(), "versions/0.1.0");
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(data() / "escaped"));
}

TEST_F(UpdateEndToEnd, AWaitingUpdateOnAReadOnlyDataFolderIsTriedOnceAndTheOldVersionRuns) {
  // The folder is made read-only by a mount in a namespace of this test's own.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  // Downloaded and waiting, as a run that ended before the restart leaves it.
  const fs::path waiting = root() / "packages" / (std::string(kId) + "-0.2.0.tar.gz");
  fs::copy_file(archive("0.2.0"), waiting);
  const auto digest = *updates::digest_file(waiting);
  ASSERT_TRUE(updates::write_pending(*updates::open_layout(root()),
                                     {"0.2.0", waiting.filename().string(), digest.size, digest.sha256}));
  ASSERT_EQ(::mount(data().c_str(), data().c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const auto started = std::chrono::steady_clock::now();
  ProgramRun r = launch();
  const auto took = std::chrono::steady_clock::now() - started;
  ::umount2(data().c_str(), MNT_DETACH);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // 0.1.0 hands over; the helper cannot apply and becomes 0.1.0 again, which
  // runs as usual and does not take the same release in this run.
  EXPECT_EQ(r.exits, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_EQ(count(r.out, "🚀 Application starting..."), 2u) << r.out;
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("❌ Error checking for updates: Version 0.2.0 could not be installed in this run"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count(r.out, kill_line()), 1u) << r.out;
  EXPECT_EQ(processes_named(dummy_).size(), 1u);
  EXPECT_NE(r.out.find("🚪 No tray mode."), std::string::npos) << r.out;
  EXPECT_EQ(current(), "versions/0.1.0");
  EXPECT_TRUE(fs::exists(root() / "packages/pending.json")) << "tried again at the next start";
  // Two starts of the program, with no wait for an apply elsewhere: that wait
  // alone would take the whole of kApplyWait.
  EXPECT_LT(took, std::min<std::chrono::milliseconds>(kalo::test::patient(std::chrono::seconds(10)),
                                                      updates::kApplyWait * 3 / 4));
}

TEST_F(UpdateEndToEnd, NotInstalledAndLifecycleCalls) {
  // The build tree's program with its settings in the working folder: no layout around it.
  const fs::path loose = dir_.path() / "loose";
  write_text(loose / "appsettings.json", settings_text());
  ProgramRun r = launch({}, KALO_E2E_LAUNCHER, loose);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exits, std::vector<int>{0}) << r.out << r.err;
  EXPECT_NE(r.err.find("⚠️  Failed to initialise the kalo update framework's UpdateManager. Error: The application is "
                       "not installed: " +
                       fs::canonical(KALO_E2E_LAUNCHER).string() + " is not inside an installed version folder"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("🚪 No tray mode."), std::string::npos) << r.out;

  for (const char* call : {"--install", "--updated", "--obsolete", "--uninstall"}) {
    start_dummy();
    const std::size_t requests = server_->server().requests().size();
    const auto running = processes_named(dummy_);
    ProgramRun l = launch({call, "0.1.0"});
    EXPECT_EQ(l.exits, std::vector<int>{0}) << call << ::testing::PrintToString(l.signals) << l.out << l.err;
    EXPECT_TRUE(l.out.starts_with("🚀 Application starting...\n🎣 ")) << call << l.out;
    EXPECT_EQ(count(l.out, "\n"), 2u) << call << ": nothing after the update step\n" << l.out;
    EXPECT_EQ(server_->server().requests().size(), requests) << call << ": nothing may be read";
    EXPECT_EQ(processes_named(dummy_), running) << call << ": nothing killed or started";
  }
}

}  // namespace
}  // namespace kalo::launcher
