/*
 * Tests the process helpers of processes.hpp against real processes and fake /proc entries. The
 * kill tests start Dummy processes from a TempFolder (copies of /bin/sleep, scripts, or this test
 * program re-run in a helper mode). They call kill_processes_by_name with stdout captured and
 * check which dummies ended by SIGKILL and which still run. The ProcessNames tests build folders
 * shaped like /proc/<pid>, with exe, comm and cmdline, and check what process_names_of and
 * matching_name make of them. The launch tests lay out Contents/MacOS and Contents/Resources with
 * a recorder script that writes how it was started, then check path resolution, messages and the
 * bundle helpers.
 */
#include "processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "kalo/test/temp_dir.hpp"
#include "kalo/test/wait.hpp"

namespace kalo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Names the environment variable that turns a copy of this program into a helper process.
constexpr const char* HELPER_MODE = "KALO_PROCESSES_TEST_MODE";

// A copy of this test program started with HELPER_MODE set never reaches the
// tests: "sleep" waits to be killed, "kill-self" kills by its own name.
[[maybe_unused]] const bool helper_mode_ran = [] {
  // Runs during static initialization, before any test. In an ordinary run the variable is absent
  // and nothing happens.
  const char* mode = std::getenv(HELPER_MODE);
  if (mode == nullptr) return false;
  if (std::string(mode) == "sleep") {
    // The sleeping sibling expects to be killed long before this; exit code 3 would show that it
    // was not.
    std::this_thread::sleep_for(60s);
    std::_Exit(3);
  }
  if (std::string(mode) == "kill-self") {
    // Targets the very name its sibling runs under, so only the rule against killing its own
    // process keeps it alive to exit 0.
    const auto self = fs::read_symlink("/proc/self/exe").filename().string();
    kill_processes_by_name(self, std::nullopt);
    std::_Exit(0);
  }
  // An unknown mode ends at once with code 4.
  std::_Exit(4);
}();

// Hex digits of a random 64-bit value, so names built with it match no other process on the
// machine.
std::string unique_suffix() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::ostringstream out;
  out << std::hex << random();
  return out.str();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the file is closed at the end of that statement, before chmod and
// before anything executes it.
void write_file(const fs::path& path, const std::string& text, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A test's folder that a dummy of another user can run from.
class TempFolder : public kalo::test::TempDir {
 public:
  // Mode 0755 lets a dummy running as another user enter the folder and execute from it.
  TempFolder() : TempDir("kalo-processes") { ::chmod(path().c_str(), 0755); }
};

// A running dummy; killed and reaped at the end of the test at the latest.
class Dummy {
 public:
  // Forks. The child alone sets env, drops to as_user when one is given, and execs program with
  // the argument "60". Exit code 5 marks a failed setuid, and 127 a failed exec.
  explicit Dummy(const fs::path& program, std::optional<uid_t> as_user = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      if (as_user && ::setuid(*as_user) != 0) ::_exit(5);
      ::execl(program.c_str(), program.c_str(), "60", nullptr);
      ::_exit(127);
    }
  }
  // Kills and reaps any dummy not yet reaped, so none outlives the test or stays a zombie.
  ~Dummy() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits until the program runs under its own name (after exec): its
  // executable's, or a script's process name.
  // Started means found under `name` as the scan finds it: the kernel sets the
  // comm name during the exec before the command line the scan may need.
  bool wait_started(const std::string& name) const {
    // Uses the same lookup as the kill scan (process_names_of, then matching_name) on the live
    // /proc entry, so "started" here means the kill can find it.
    const fs::path folder = "/proc/" + std::to_string(pid_);
    return kalo::test::wait_until([&] { return matching_name(process_names_of(folder), name).has_value(); }, 30s,
                                  10ms);
  }
  // True when it ended by SIGKILL within a generous deadline.
  bool killed() {
    int status = 0;
    // Polls without blocking for up to 30 s; reaped_ becomes true only when waitpid returned this
    // child.
    reaped_ = kalo::test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30s, 10ms);
    // An exit, or death by any other signal, counts as not killed.
    return reaped_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // The exit status once it has ended.
  int wait_exit() {
    // Blocks until the dummy ends and returns the raw status for the WIFEXITED family of macros.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  bool running() {
    int status = 0;
    // A dummy that has ended is reaped here and reports false from then on.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Captures stdout only; the call's stderr still reaches the terminal.
std::string capture_stdout(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

TEST(KillProcessesByName, KillsExactMatchesOnly) {
  TempFolder folder;
  // With 16 hex digits the name is 27 bytes and the kernel keeps 15 of them in comm. The target,
  // name+"x" and the name minus its last byte therefore all share the comm "kalo-dummy-" plus four
  // digits, and only the full executable name tells them apart.
  const std::string name = "kalo-dummy-" + unique_suffix();  // longer than comm keeps
  // Bystanders: one byte longer, one byte shorter, and with an uppercase first letter; none of
  // them equals the name.
  const std::vector<std::string> others = {name + "x", name.substr(0, name.size() - 1), "K" + name.substr(1)};
  fs::copy_file("/bin/sleep", folder.path() / name);
  std::vector<std::unique_ptr<Dummy>> targets, bystanders;
  for (int i = 0; i < 2; ++i) targets.push_back(std::make_unique<Dummy>(folder.path() / name));
  for (const auto& other : others) {
    fs::copy_file("/bin/sleep", folder.path() / other);
    bystanders.push_back(std::make_unique<Dummy>(folder.path() / other));
    bystanders.back()->wait_started(other);
  }
  for (auto& t : targets) t->wait_started(name);

  // When process_name is given it is the target, and exename plays no part.
  const std::string out = capture_stdout([&] { kill_processes_by_name("some-exename", std::optional(name)); });

  // One Found line per matching process, so the two targets give two lines.
  EXPECT_EQ(out, "💀 Scanning processes to kill: " + name + "\n💀 Found process " + name + ". Killing...\n" +
                     "💀 Found process " + name + ". Killing...\n");
  for (auto& t : targets) EXPECT_TRUE(t->killed());
  for (auto& b : bystanders) EXPECT_TRUE(b->running());

  // process_name absent: the target is exename; one with a folder part matches nothing.
  const std::string by_path = capture_stdout([&] { kill_processes_by_name((folder.path() / others[0]).string(), std::nullopt); });
  EXPECT_THAT(by_path, Not(HasSubstr("Found")));
  EXPECT_TRUE(bystanders[0]->running());
  (void)capture_stdout([&] { kill_processes_by_name(others[0], std::nullopt); });
  // The bare name passed as exename is the target and kills that bystander.
  EXPECT_TRUE(bystanders[0]->killed());
}

// A script runs as its interpreter: found by its process name, whole or, past
// the kernel's limit, through its path on the command line.
TEST(KillProcessesByName, FindsScriptsByTheirProcessName) {
  TempFolder folder;
  const fs::path never_opened = folder.path() / "never-opened";
  // A FIFO that nobody opens for writing: opening it to read blocks for good, so each script keeps
  // running until it is killed.
  ASSERT_EQ(::mkfifo(never_opened.c_str(), 0600), 0);
  const std::string id = unique_suffix().substr(0, 8);
  struct Script {
    std::string name;
    std::string text;
  };
  const std::string waits_in_sh = "#!/bin/sh\nread -r line < '" + never_opened.string() + "'\n";
  // "ks-" plus 8 digits is 11 bytes and fits in comm whole. The 22-byte name is cut to 15, and its
  // "-other" bystander shares that cut comm, so the two are told apart through the script path on
  // the command line.
  std::vector<Script> scripts = {
      {"ks-" + id, waits_in_sh},                    // a whole comm
      {"kalo-dummy-sh-" + id, waits_in_sh},         // a cut comm
  };
  if (fs::exists("/usr/bin/python3")) {
    // Python receives the script after an interpreter option, so the path is not the first
    // argument after the interpreter.
    scripts.push_back({"kalo-dummy-py-" + id, "#!/usr/bin/python3 -u\nopen('" + never_opened.string() + "').read()\n"});
  } else {
    // A missing interpreter fails the test, but the shell scripts are still checked.
    ADD_FAILURE() << "/usr/bin/python3 is missing (scripts/setup installs it)";
  }
  for (const auto& script : scripts) {
    write_file(folder.path() / script.name, script.text, true);
    write_file(folder.path() / (script.name + "-other"), script.text, true);
    Dummy target(folder.path() / script.name);
    Dummy bystander(folder.path() / (script.name + "-other"));
    // An assertion failure ends the test here; the Dummy destructors still kill both processes.
    ASSERT_TRUE(target.wait_started(script.name)) << script.name;
    ASSERT_TRUE(bystander.wait_started(script.name + "-other")) << script.name;

    const std::string out = capture_stdout([&] { kill_processes_by_name(script.name, std::nullopt); });
    EXPECT_EQ(out, "💀 Scanning processes to kill: " + script.name + "\n💀 Found process " + script.name +
                       ". Killing...\n");
    EXPECT_TRUE(target.killed()) << script.name;
    EXPECT_TRUE(bystander.running()) << script.name;
  }
}

TEST(KillProcessesByName, NeverKillsTheLauncherItself) {
  TempFolder folder;
  const std::string name = "kalo-dummy-self-" + unique_suffix();
  // A copy of this test program under a unique name; both helpers below run it.
  fs::copy_file("/proc/self/exe", folder.path() / name);
  Dummy sibling(folder.path() / name, std::nullopt, {{HELPER_MODE, "sleep"}});
  // The sibling must be findable before the killer scans.
  sibling.wait_started(name);

  Dummy killer(folder.path() / name, std::nullopt, {{HELPER_MODE, "kill-self"}});
  const int status = killer.wait_exit();
  // A normal exit 0 shows that the killer survived its own scan; a self-kill would show as a
  // signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(sibling.killed());
}

TEST(KillProcessesByName, AsRootKillsOnlyTheOwnUsersProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  TempFolder folder;
  const std::string name = "kalo-dummy-" + unique_suffix();
  fs::copy_file("/bin/sleep", folder.path() / name);
  fs::permissions(folder.path() / name, fs::perms(0755));
  const uid_t nobody = 65534;

  Dummy own(folder.path() / name);
  Dummy foreign(folder.path() / name, nobody);
  own.wait_started(name);
  foreign.wait_started(name);
  // With as_root set, only the root-owned dummy is killed and the foreign one survives the first
  // call.
  KillScope scope = current_kill_scope();
  ASSERT_TRUE(scope.as_root);
  const std::string out = capture_stdout([&] { kill_processes_by_name(name, scope); });
  EXPECT_TRUE(own.killed());
  EXPECT_TRUE(foreign.running());
  EXPECT_EQ(out, "💀 Scanning processes to kill: " + name + "\n💀 Found process " + name + ". Killing...\n");

  scope.as_root = false;  // without the limit root's signal reaches every user
  (void)capture_stdout([&] { kill_processes_by_name(name, scope); });
  EXPECT_TRUE(foreign.killed());
}

TEST(ProcessNames, ExecutableAndNeverAPossiblyCutCommName) {
  struct Case {
    std::string what;
    std::optional<std::string> exe;      // the link's target; nothing: no link
    std::optional<std::string> comm;     // without its line feed; nothing: no file
    std::optional<std::string> cmdline;  // raw, NUL-separated; nothing: no file
    std::optional<std::string> executable_name;
    std::optional<std::string> comm_name;
  };
  using namespace std::string_literals;
  // fifteen is 15 bytes, the most the kernel keeps in comm. whole is 19 bytes and begins with
  // fifteen, as a name cut to fifteen would.
  const std::string fifteen = "kdummylongname1";
  const std::string whole = "kdummylongname12345";
  const std::nullopt_t none = std::nullopt;
  // An executable name is the link's file name without " (deleted)". A 15-byte comm counts only
  // when an argument's file name begins with it, which then gives that whole name; in the Python
  // row the script path wins over the later "-arg" argument. A shorter comm is whole as it stands,
  // while a 14-byte prefix, an empty command line or an argument ending in a slash give none.
  const Case cases[] = {
      {"the executable's file name", "/opt/x/" + whole, fifteen, "/opt/x/" + whole + "\0"s, whole, whole},
      {"a replaced executable", "/opt/x/prog (deleted)", "prog", none, "prog", "prog"},
      {"a script: its interpreter and its own name", "/usr/bin/dash", "kscript", "/bin/sh\0/x/kscript\0"s, "dash",
       "kscript"},
      {"a long script behind interpreter options", "/usr/bin/python3.11", fifteen,
       "python3\0-u\0/x/"s + whole + "\0"s + fifteen + "-arg\0"s, "python3.11", whole},
      {"a cut comm that no argument begins with", "/usr/bin/dash", fifteen, "/bin/sh\0kdummylongname\0"s, "dash", none},
      {"a short comm is whole", none, "short", "/bin/other\0"s, none, "short"},
      {"a long program behind a cut comm", none, fifteen, "/opt/x/" + whole + "\0--flag\0"s, none, whole},
      {"a program of exactly fifteen bytes", none, fifteen, fifteen + "\0-v\0"s, none, fifteen},
      {"a cut comm with no arguments", none, fifteen, ""s, none, none},
      {"a cut comm whose argument ends in a slash", none, fifteen, "/opt/x/\0"s, none, none},
      {"nothing readable", none, none, none, none, none},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    if (c.exe) fs::create_symlink(*c.exe, folder.path() / "exe");
    if (c.comm) write_file(folder.path() / "comm", *c.comm + "\n", false);
    if (c.cmdline) write_file(folder.path() / "cmdline", *c.cmdline, false);
    const auto names = process_names_of(folder.path());
    EXPECT_EQ(names.executable, c.executable_name) << c.what;
    EXPECT_EQ(names.comm, c.comm_name) << c.what;
    // A cut comm never matches as it stands.
    if (c.comm_name != fifteen) {
      EXPECT_EQ(matching_name(names, fifteen), std::nullopt) << c.what;
    }
  }

  struct Match {
    ProcessNames names;
    std::string target;
    std::optional<std::string> found;
  };
  // matching_name returns the executable or comm name that equals target. It is case-sensitive,
  // accepts neither prefixes nor longer names, and gives none when no name is known.
  const Match matches[] = {
      {{"dash", "kscript"}, "kscript", "kscript"},
      {{"dash", "kscript"}, "dash", "dash"},
      {{"dash", "kscript"}, "KSCRIPT", none},
      {{"dash", "kscript"}, "kscrip", none},
      {{"dash", "kscript"}, "kscriptx", none},
      {{none, fifteen}, fifteen, fifteen},
      {{none, none}, "", none},
  };
  for (const auto& m : matches) EXPECT_EQ(matching_name(m.names, m.target), m.found) << m.target;

  // On the real /proc entry, the executable name is the test program's own file name.
  const auto own = process_names_of("/proc/self");
  EXPECT_EQ(own.executable, fs::read_symlink("/proc/self/exe").filename().string());
}

// A launcher laid out as in a bundle, with a recording program for the starts.
class LaunchConfiguredProcess : public ::testing::Test {
 protected:
  // macos() is the folder passed as the launcher's own; Resources is reached beside it as
  // ../Resources.
  fs::path macos() const { return folder_.path() / "Contents/MacOS"; }
  fs::path resources() const { return folder_.path() / "Contents/Resources"; }
  fs::path record() const { return folder_.path() / "record.txt"; }

  void SetUp() override {
    // Only the MacOS folder exists at first; Resources appears when a test writes into it. The
    // variable set here shows whether the started program inherits the environment.
    fs::create_directories(macos());
    ::setenv("KALO_TEST_MARK", "inherited", 1);
  }

  // A script that writes its path, arguments, working folder and one variable.
  void write_recorder(const fs::path& path) const {
    // Writes to a .tmp file and renames it, so wait_record never reads a half-written record. The
    // lines are $0, each argument in brackets, the working folder, then KALO_TEST_MARK.
    write_file(path,
               "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; pwd; "
               "printf '%s\\n' \"$KALO_TEST_MARK\"; } > '" + record().string() + ".tmp'\nmv '" + record().string() +
                   ".tmp' '" + record().string() + "'\n",
               true);
  }

  std::string wait_record() const {
    // Waits up to 3 s; a record that never appears reads as empty.
    kalo::test::wait_until([&] { return fs::exists(record()); }, 3s, 10ms);
    return read_file(record());
  }

  struct Lines {
    std::string out, err;
  };
  // Captures both streams around one call; folder stands for the launcher's own folder, or
  // nothing.
  Lines launch(const AppSettings& s, std::optional<fs::path> folder) const {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    launch_configured_process(s, folder);
    return {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  }

  // nullopt args print no arguments line, while an empty list prints "[]".
  static AppSettings settings(std::string exename, std::optional<std::vector<std::string>> args = std::nullopt) {
    AppSettings s;
    s.exename = std::move(exename);
    s.exeargs = std::move(args);
    return s;
  }

  TempFolder folder_;
};

TEST_F(LaunchConfiguredProcess, PrefersResourcesFolderOfTheSameNameAndInheritsFolderAndEnvironment) {
  const std::string name = "kalo-dummy-" + unique_suffix();
  write_recorder(resources() / name / name);
  write_recorder(resources() / name / "unused");
  const auto lines = launch(settings(name, std::vector<std::string>{"a b", "-c"}), macos());
  // The path is reported unnormalized, through MacOS/../Resources, and the folder's file of the
  // same name is chosen over the other file in it.
  const std::string found = (macos() / "../Resources" / name / name).string();
  EXPECT_EQ(lines.out, "🚀 Starting process: " + name + "\n🍎 Detected binary in Resources: " + found +
                           "\n📝 With arguments: [\"a b\", \"-c\"]\n✅ Successfully started " + name + "\n");
  EXPECT_EQ(lines.err, "");
  // "a b" arrives as one argument, the working folder is the test's own, and the environment
  // variable is inherited.
  EXPECT_EQ(wait_record(), found + "\n[a b]\n[-c]\n" + fs::current_path().string() + "\ninherited\n");
}

TEST_F(LaunchConfiguredProcess, ResourcesFileThenConfiguredNameUnchanged) {
  const std::string name = "kalo-dummy-" + unique_suffix();
  write_recorder(resources() / name);
  const auto in_resources = launch(settings(name, std::vector<std::string>{}), macos());
  EXPECT_THAT(in_resources.out, HasSubstr("🍎 Detected binary in Resources: " + (macos() / "../Resources" / name).string() +
                                          "\n📝 With arguments: []\n✅ Successfully started " + name + "\n"));
  EXPECT_EQ(wait_record(), (macos() / "../Resources" / name).string() + "\n" + fs::current_path().string() + "\ninherited\n");

  // A folder of that name without the program inside: the bare name goes to the
  // search path, where nothing of that name exists.
  fs::remove(resources() / name);
  fs::create_directories(resources() / name);
  const auto missing = launch(settings(name), macos());
  EXPECT_EQ(missing.out, "🚀 Starting process: " + name + "\n");
  EXPECT_EQ(missing.err, "❌ Failed to start " + name + ": No such file or directory (os error 2)\n");
}

TEST_F(LaunchConfiguredProcess, AbsolutePathAndSearchPath) {
  const std::string name = "kalo-dummy-" + unique_suffix();
  const fs::path bin = folder_.path() / "bin";
  write_recorder(bin / name);
  // An absolute path is used as it is, with no Resources lookup line.
  const auto absolute = launch(settings((bin / name).string()), macos());
  EXPECT_EQ(absolute.out, "🚀 Starting process: " + (bin / name).string() + "\n✅ Successfully started " +
                              (bin / name).string() + "\n");
  EXPECT_THAT(wait_record(), ::testing::StartsWith((bin / name).string() + "\n"));
  // Removed so the next wait_record waits for the new record instead of reading this one.
  fs::remove(record());

  // PATH is changed only around the launch and restored before any check can stop the test.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const auto searched = launch(settings(name), std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(searched.out, "🚀 Starting process: " + name + "\n✅ Successfully started " + name + "\n");
  EXPECT_THAT(wait_record(), ::testing::StartsWith((bin / name).string() + "\n"));
}

TEST_F(LaunchConfiguredProcess, ProgramThatCannotStartIsOnlyReported) {
  const fs::path not_executable = folder_.path() / "kalo-dummy-plain.txt";
  write_file(not_executable, "text", false);
  const auto lines = launch(settings(not_executable.string()), macos());
  // Only the error is reported: execute permission is denied on a plain file.
  EXPECT_EQ(lines.err, "❌ Failed to start " + not_executable.string() + ": Permission denied (os error 13)\n");
}

TEST_F(LaunchConfiguredProcess, BundlesAreResolvedThenRefusedOffMacOS) {
  // Writing Info.plist creates Viewer.app inside Resources.
  write_file(resources() / "Viewer.app/Contents/Info.plist", "", false);
  AppSettings present = settings("Viewer.app", std::vector<std::string>{"x"});
  const auto found = launch(present, macos());
  EXPECT_EQ(found.out, "🚀 Starting process: Viewer.app\n🍎 Detected .app bundle. Resolving path: " +
                           (macos() / "../Resources/Viewer.app").string() + "\n");
  // On this platform a resolved bundle is then refused with BUNDLE_UNSUPPORTED.
  EXPECT_EQ(found.err, "❌ Failed to start Viewer.app: " + std::string(BUNDLE_UNSUPPORTED) + "\n");

  // A bundle missing from Resources falls back to the bare name with a warning; with no folder
  // there is no lookup and no warning at all.
  const auto missing = launch(settings("Other.app"), macos());
  EXPECT_EQ(missing.out, "🚀 Starting process: Other.app\n⚠️ Resource path not found: " +
                             (macos() / "../Resources/Other.app").string() +
                             ". Falling back to CWD.\n🍎 Detected .app bundle. Resolving path: Other.app\n");
  const auto unknown_folder = launch(settings("Other.app"), std::nullopt);
  EXPECT_EQ(unknown_folder.out, "🚀 Starting process: Other.app\n🍎 Detected .app bundle. Resolving path: Other.app\n");

  // Another letter case is a plain executable (not found here).
  const auto upper = launch(settings("kalo-dummy-Viewer.APP"), macos());
  EXPECT_THAT(upper.out, Not(HasSubstr("bundle")));
  EXPECT_THAT(upper.err, HasSubstr("No such file or directory"));
}

TEST(BundleOpenCommand, BuildsTheMacOSArgumentList) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    bool background;
    Args args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, std::nullopt, {"open", "/A/B.app"}},
      {true, std::nullopt, {"open", "-g", "/A/B.app"}},
      {false, std::vector<std::string>{}, {"open", "/A/B.app"}},
      {true, std::vector<std::string>{"--x", "y z"}, {"open", "-g", "/A/B.app", "--args", "--x", "y z"}},
  };
  // "-g" appears only for background starts, and "--args" only when there are arguments, with an
  // empty list counting as none.
  for (const auto& c : cases) EXPECT_EQ(bundle_open_command("/A/B.app", c.background, c.args), c.expected);
  // The platform variant gives nothing on the platform these tests run on.
  EXPECT_FALSE(platform_bundle_open_command("/A/B.app", false, std::nullopt).has_value());
  // A bundle name must end in lowercase ".app", and ".app" alone qualifies.
  EXPECT_TRUE(is_app_bundle(".app"));
  EXPECT_FALSE(is_app_bundle("app"));
  EXPECT_FALSE(is_app_bundle("B.App"));
}

}  // namespace
}  // namespace kalo::launcher
