// End to end: version 0.1.0 installed from the release packer's output finds,
// downloads, applies and restarts into 0.2.0 served from a loopback feed; and
// every failure leaves 0.1.0 current and running, with no update looping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "../../updates/tests/update_fixture.hpp"

// run_program hands the child this process's environment, after the extra variables it is given.
extern char** environ;

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using updates::test::read_text;
using updates::test::TempDir;
using updates::test::write_text;

// After this limit run_program kills the program's whole process group and marks the run as timed
// out.
constexpr auto kRunLimit = std::chrono::seconds(30);

struct ProgramRun {
  // Entries are in the order waitpid reports them. A process ended by a signal is stored as 128
  // plus the signal number, so a SIGKILL shows as 137.
  std::vector<int> statuses;  // of the program and every process it left behind
  std::string out, err;
  bool timed_out = false;
};

// Runs a program in its own process group and waits for it and everything it
// started (this process adopts the orphans) to end.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& io) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The extra variables come first, ahead of any inherited variable with the same name.
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  // These pointer arrays point into env_strings and argv_copy, so both must outlive the spawn.
  // argv is copied because data() on a const string gives no mutable char*.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to io/out and io/err, truncated on each run. Processes that
  // keep these descriptors write into the same two files.
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Process group 0 puts the child in a new group whose id is its pid, so kill(-pid) reaches it
  // and every descendant that stays in that group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  ProgramRun run;
  // posix_spawn does no PATH search, so argv[0] must be a path to the executable. If the spawn
  // fails, statuses stays empty.
  if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
    run.err = "cannot start " + argv[0];
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The deadline is measured on the steady clock, so changes to the wall clock do not shorten or
  // stretch it.
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  for (;;) {
    int status = 0;
    // waitpid(-1) reaps any child, including orphans re-parented here because of the subreaper
    // flag set above. WNOHANG turns this into a poll.
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      // Examples: a normal exit 0 is stored as 0, and a SIGSEGV death is stored as 128 + 11 = 139.
      run.statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      // Loops straight back to reap any other ended process before sleeping.
      continue;
    }
    // waitpid fails with ECHILD only when no child, original or adopted, is left.
    if (ended < 0) break;  // no children left
    // Past the deadline, SIGKILL is sent again on every pass until all processes are reaped. Their
    // 137 statuses are still recorded.
    if (std::chrono::steady_clock::now() > until) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    // With nothing reaped, the loop polls every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The output files are read only after every process has ended, so all writers are finished.
  run.out = read_text(io / "out");
  run.err = read_text(io / "err");
  return run;
}

// Returns the status of the first process reaped for the release tool, or -1 if it could not be
// started.
int tool(const std::vector<std::string>& args, const fs::path& io) {
  std::vector<std::string> argv{KALO_RELEASE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun r = run_program(argv, {}, io);
  return r.statuses.empty() ? -1 : r.statuses.front();
}

// kId names the archives, e.g. kalo-launcher-0.2.0.tar.gz, and the installation folder
// data/kalo-launcher.
constexpr const char* kId = "kalo-launcher";

class UpdateEndToEnd : public ::testing::Test {
 protected:
  // The maker's side, once for all tests (packing the program takes the time):
  // a key pair of the test's own and two packed releases whose settings name
  // the suite's one loopback feed.
  static void SetUpTestSuite() {
    // These are heap-allocated because they are static suite state. TearDownTestSuite frees them,
    // and the server serves every test in the suite.
    suite_dir_ = new TempDir;
    server_ = new updates::test::FeedServer;
    const fs::path base = suite_dir_->path();
    const fs::path io = base / "io";
    fs::create_directories(io);
    // An ASSERT failure here returns from SetUpTestSuite early, leaving later artefacts unmade.
    ASSERT_EQ(tool({"keygen", (base / "release.key").string()}, io), 0);
    // keygen prints the public key on stdout. pop_back drops its final newline. launch passes the
    // key to each run in KALO_E2E_UPDATE_KEY.
    public_key_ = read_text(io / "out");
    public_key_.pop_back();
    // This settings file is packed as a resource, so both versions check the same loopback server.
    write_text(base / "res/appsettings.json", "{\"update_url\":\"" + server_->url() + "\"}");
    for (const char* version : {"0.1.0", "0.2.0"})
      ASSERT_EQ(tool({"pack", "--id", kId, "--version", version, "--program", KALO_E2E_LAUNCHER, "--helper",
                      KALO_UPDATE_HELPER, "--resources", (base / "res").string(), "--out", (base / "dist").string()},
                     io),
                0);
    // The signed feed lists only the 0.2.0 archive, so 0.1.0 sees a newer release and 0.2.0 sees
    // none.
    ASSERT_EQ(tool({"feed", "--key", (base / "release.key").string(), "--out", (base / "dist").string(),
                    (base / "dist" / (std::string(kId) + "-0.2.0.tar.gz")).string()},
                   io),
              0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete suite_dir_;
  }

  // Each test works on its own copies of dist, the key and the settings under dir_. Tests can then
  // rewrite archives or the feed without touching the suite's originals.
  UpdateEndToEnd() {
    fs::create_directories(io());
    fs::copy(suite_dir_->path() / "dist", dist(), fs::copy_options::recursive);
    fs::copy_file(suite_dir_->path() / "release.key", dir_.path() / "release.key");
    fs::create_directories(dir_.path() / "res");
    fs::copy_file(suite_dir_->path() / "res/appsettings.json", dir_.path() / "res/appsettings.json");
    // Every test starts from 0.1.0 installed into data().
    EXPECT_EQ(tool({"install", archive("0.1.0").string(), data().string()}, io()), 0);
    // The server is shared by all tests, so the test's own dist files are published again here.
    serve_dist();
  }

  fs::path io() const { return dir_.path() / "io"; }
  fs::path dist() const { return dir_.path() / "dist"; }
  fs::path data() const { return dir_.path() / "data"; }
  // root() holds the versions folder and the current symlink.
  fs::path root() const { return data() / kId; }
  fs::path archive(const std::string& v) const { return dist() / (std::string(kId) + "-" + v + ".tar.gz"); }
  // The program path goes through the current link, so it runs whichever version current names.
  fs::path installed_program() const { return root() / "current/bin/update_e2e_launcher"; }

  // Each regular file in dist is republished under its file name, with its bytes read fresh from
  // disk.
  void serve_dist() {
    for (const auto& e : fs::directory_iterator(dist()))
      if (e.is_regular_file()) server_->set_file(e.path().filename().string(), read_text(e.path()));
  }
  // An empty program means the installed one. The events file collects the status events that
  // tests read afterwards.
  ProgramRun launch(std::vector<std::string> args = {}, const fs::path& program = {}) {
    args.insert(args.begin(), (program.empty() ? installed_program() : program).string());
    return run_program(args,
                       {"KALO_E2E_UPDATE_KEY=" + public_key_, "KALO_E2E_EVENTS=" + (io() / "events").string(),
                        "KALO_E2E_LOW_SPEED_SECONDS=1"},
                       io());
  }
  // This returns the link's relative target, e.g. "versions/0.2.0". It throws if current is not a
  // symlink.
  std::string current() const { return fs::read_symlink(root() / "current").string(); }

  static inline TempDir* suite_dir_ = nullptr;
  static inline updates::test::FeedServer* server_ = nullptr;
  static inline std::string public_key_;
  TempDir dir_;
};

TEST_F(UpdateEndToEnd, FindsDownloadsAppliesAndRestartsIntoTheNewVersion) {
  ProgramRun r = launch({"--some-flag"});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.statuses, (std::vector<int>{0, 0})) << r.out << r.err;  // 0.1.0, then the helper that became 0.2.0
  EXPECT_EQ(current(), "versions/0.2.0");
  const std::string exit_line = "🚪 No tray mode. Update check finished (no update applied). Exiting.\n";
  // Both lines must be adjacent and in this order.
  const std::size_t found = r.out.find("📦 Update available: 0.2.0\n✅ Download complete. Restarting to apply update...\n");
  ASSERT_NE(found, std::string::npos) << r.out;
  // The restarted version's own run: its check finds nothing newer, and it leaves.
  const std::size_t restarted = r.out.find("🚀 Application starting...", found);
  ASSERT_NE(restarted, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.substr(restarted).ends_with("✅ No updates found\n" + exit_line)) << r.out;
  // find gives the first occurrence. It equals size minus length only if the exit line appears
  // once, at the very end.
  EXPECT_EQ(r.out.find(exit_line), r.out.size() - exit_line.size()) << "only the restarted version exits by the check";
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(root() / "packages/pending.json"));

  // The page saw the update's events in order, each "downloading" before the final status.
  const std::string events = read_text(io() / "events");
  // After the first "installing" event, no "downloading" event may follow.
  const std::size_t installing = events.find(R"({"status":"installing")");
  ASSERT_NE(installing, std::string::npos) << events;
  EXPECT_EQ(events.find(R"("status":"downloading")", installing), std::string::npos);
  EXPECT_NE(events.find(R"({"status":"downloading","message":null,"progress":100,"version":null})"), std::string::npos);
}

TEST_F(UpdateEndToEnd, EveryFailureLeavesTheInstalledVersionRunningWithoutALoop) {
  const std::string archive_bytes = read_text(archive("0.2.0"));
  // This is the full HTTP reply. The truncated case drops its last 100 bytes. The stalled case
  // sends only the headers, up to and including the blank line, which is why 4 is added for
  // "\r\n\r\n".
  const std::string whole = kalo::test::http_reply(200, "OK", archive_bytes).bytes;
  const std::string feed_name = "kalo-launcher-0.2.0.tar.gz";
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
         // Flipping one bit of the middle byte keeps the size the same but changes the SHA-256.
         changed[changed.size() / 2] ^= 1;
         server_->set_file(feed_name, changed);
       }, "❌ Failed to download updates: The archive kalo-launcher-0.2.0.tar.gz fails its SHA-256 check"},
      {"truncated archive", [&] { server_->set_reply(feed_name, {whole.substr(0, whole.size() - 100), false}); },
       "❌ Failed to download updates: Cannot fetch"},
      {"stalled server", [&] { server_->set_reply(feed_name, {whole.substr(0, whole.find("\r\n\r\n") + 4), true}); },
       "❌ Failed to download updates: Cannot fetch"},
      // Last: it replaces the published feed.
      {"empty feed", [&] {
         const fs::path key = dir_.path() / "release.key";
         // Given no archive, the tool writes an empty feed, replacing the published one.
         ASSERT_EQ(tool({"feed", "--key", key.string(), "--out", dist().string(), "--id", kId}, io()), 0);
         serve_dist();
       }, "⚠️ Remote is empty\n"},
  };
  for (const Case& c : cases) {
    serve_dist();
    c.arrange();
    ProgramRun r = launch();
    ASSERT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.statuses, std::vector<int>{0}) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("🚪 No tray mode. Update check finished (no update applied). Exiting.\n")) << c.what;
    EXPECT_EQ(current(), "versions/0.1.0") << c.what;
    EXPECT_FALSE(fs::exists(root() / "packages/pending.json")) << c.what;
  }
}

TEST_F(UpdateEndToEnd, AnArchiveThatLeavesItsFolderIsRefusedOnceAndNotRetried) {
  // Signed and hashed correctly, so only the helper's extraction can refuse it.
  TempDir evil;
  updates::test::write_entries(evil.path() / "a.tar.gz",
                               {{"manifest.json", updates::write_manifest({kId, "0.2.0", "bin/update_e2e_launcher"})},
                                {"bin/update_e2e_launcher", read_text(KALO_E2E_LAUNCHER), AE_IFREG, 0755},
                                {"../../../escaped", "x"}});
  fs::copy_file(evil.path() / "a.tar.gz", archive("0.2.0"), fs::copy_options::overwrite_existing);
  // The feed is re-signed over the altered archive, so its hash and signature both match.
  ASSERT_EQ(tool({"feed", "--key", (dir_.path() / "release.key").string(), "--out", dist().string(),
                  archive("0.2.0").string()}, io()), 0);
  serve_dist();
  ProgramRun r = launch();
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.statuses, (std::vector<int>{0, 0})) << r.out << r.err;
  EXPECT_NE(r.err.find("entry outside its folder"), std::string::npos) << r.err;
  // The old version started again and did not take the same release a second time.
  EXPECT_NE(r.err.find("❌ Error checking for updates: Version 0.2.0 could not be installed before"), std::string::npos)
      << r.err;
  EXPECT_EQ(current(), "versions/0.1.0");
  // Both places the ../ entry could land are checked.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(data() / "escaped"));
}

TEST_F(UpdateEndToEnd, NotInstalledAndLifecycleCalls) {
  ProgramRun outside = launch({}, KALO_E2E_LAUNCHER);
  EXPECT_EQ(outside.statuses, std::vector<int>{101}) << "the build tree has no settings beside the program";

  // Installed elsewhere by hand, without the layout: the check's warning, then the exit.
  const fs::path loose = dir_.path() / "loose";
  // This mirrors the version layout, bin/ and Resources/, outside any versions folder, so the
  // updater reports the application as not installed.
  fs::create_directories(loose / "bin");
  fs::copy_file(KALO_E2E_LAUNCHER, loose / "bin/update_e2e_launcher");
  fs::create_directories(loose / "Resources");
  fs::copy_file(dir_.path() / "res/appsettings.json", loose / "Resources/appsettings.json");
  ProgramRun r = launch({}, loose / "bin/update_e2e_launcher");
  EXPECT_EQ(r.statuses, std::vector<int>{0});
  EXPECT_NE(r.err.find("⚠️  Failed to initialise the kalo update framework's UpdateManager. Error: The application is "
                       "not installed"),
            std::string::npos)
      << r.err;
  EXPECT_NE(read_text(io() / "events").find(R"({"status":"error","message":"Failed to initialise)"), std::string::npos);

  // Each lifecycle call, given a version, must print only the start line and make no request to
  // the feed server.
  for (const char* call : {"--install", "--updated", "--obsolete", "--uninstall"}) {
    const std::size_t requests = server_->server().requests().size();
    ProgramRun l = launch({call, "0.1.0"});
    EXPECT_EQ(l.statuses, std::vector<int>{0}) << call;
    EXPECT_EQ(l.out, "🚀 Application starting...\n") << call;
    EXPECT_EQ(server_->server().requests().size(), requests) << call << ": nothing may be read";
  }
}

}  // namespace
}  // namespace kalo::launcher
