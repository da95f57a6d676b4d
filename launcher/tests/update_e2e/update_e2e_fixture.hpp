// The end-to-end tests' pieces: the real launcher installed from the release
// packer's output, run in a process group of its own until nothing of it but
// the configured dummy program is left, and a loopback feed of packed releases.
#pragma once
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
#include "kalo/test/wait.hpp"
#include "kalo/updates/installation.hpp"

extern char** environ;

namespace kalo::launcher::e2e {

namespace fs = std::filesystem;
using updates::test::read_text;
using updates::test::TempDir;
using updates::test::write_text;

// How long one run (a launch with its update and restart, or one call of the
// release tool) may take before it is killed, stretched for a busy machine.
inline const auto kRunLimit = kalo::test::patient(std::chrono::seconds(30));
// The program gives a transfer up after this many seconds without a byte: short,
// so a stalled server fails soon, yet long enough for a busy machine's pauses.
inline const std::string kLowSpeedSeconds =
    std::to_string(std::max<long long>(1, kalo::test::patient(std::chrono::seconds(1)).count() / 1000));

struct ProgramRun {
  std::vector<int> exits;    // normal ends of the program and of the helper it left behind, in order
  std::vector<int> signals;  // ends of the program or the helper by a signal
  std::string out, err;
  bool timed_out = false;
};

constexpr const char* kProgramName = "kalo-launcher-update-e2e";

// A /proc file that may vanish while it is read: empty then.
inline std::string read_proc_file(const fs::path& path) {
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
inline std::map<pid_t, std::string> group_members(pid_t group, int& zombies) {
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

// The program's or the helper's name for an ended, not yet reaped process
// whose kernel name is theirs (cut to 15 bytes); else empty.
inline std::string ended_name(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  const std::string comm = stat.substr(open + 1, close - open - 1);
  for (const std::string_view name : {std::string_view(kProgramName), std::string_view("kalo-update-helper")})
    if (comm == name.substr(0, 15)) return std::string(name);
  return {};
}

// Runs a program in its own process group and waits until nothing of that group
// but copies of the dummy program is left; this process adopts the orphans.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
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
    for (;;) {
      // Peeked at first: a process that ended before any scan saw it (a
      // second launcher that ends at once) is still known by its kernel name
      // while it waits to be reaped.
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) break;
      const pid_t ended = info.si_pid;
      if (!seen.count(ended)) {
        const std::string name = ended_name(ended);
        if (!name.empty()) seen[ended] = name;
      }
      int status = 0;
      if (::waitpid(ended, &status, 0) != ended) break;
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

inline int tool(const std::vector<std::string>& args, const fs::path& io) {
  std::vector<std::string> argv{KALO_RELEASE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun r = run_program(argv, {}, io);
  return r.exits.size() == 1 ? r.exits.front() : -1;
}

constexpr const char* kId = "kalo-launcher";
constexpr const char* kProgram = kProgramName;

inline std::string unique_dummy_name() {
  std::random_device seed;
  char text[40];
  std::snprintf(text, sizeof text, "kalo-update-dummy-%08x", static_cast<unsigned>(seed()));
  return text;
}

// Process ids whose executable has this file name.
inline std::vector<pid_t> processes_named(const std::string& name) {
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
    kalo::test::wait_until([&] { return !processes_named(dummy_).empty(); }, std::chrono::seconds(5),
                           std::chrono::milliseconds(10));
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
    return run_program(args, {"KALO_E2E_UPDATE_KEY=" + public_key_, "KALO_E2E_LOW_SPEED_SECONDS=" + low_speed_seconds_}, io(),
                       cwd.empty() ? dir_.path() : cwd, dummy_);
  }
  // A command other than the program that starts it, with the program's environment.
  ProgramRun launch_with(const std::vector<std::string>& argv) {
    return run_program(argv, {"KALO_E2E_UPDATE_KEY=" + public_key_, "KALO_E2E_LOW_SPEED_SECONDS=" + low_speed_seconds_}, io(), dir_.path(),
                       dummy_);
  }
  std::string current() const { return fs::read_symlink(root() / "current").string(); }

  static inline TempDir* suite_dir_ = nullptr;
  static inline updates::test::FeedServer* server_ = nullptr;
  static inline std::string public_key_;
  static inline std::string dummy_;
  // How long a transfer may stall before the launcher gives it up: short, for
  // the tests of a stalled server.
  std::string low_speed_seconds_ = kLowSpeedSeconds;
  TempDir dir_;
};

}  // namespace kalo::launcher::e2e
