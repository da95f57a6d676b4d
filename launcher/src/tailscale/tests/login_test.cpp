/*
 * Tests get_auth_url, leave_network and open_in_browser against a fake client whose behaviour for
 * each subcommand is a shell snippet installed into a FakeFolder. The fake records its calls, and
 * for up it writes its process id to pid-up. gone() uses that id to check whether the launcher
 * killed and reaped the client or left it to end on its own. Captured stdout is compared line by
 * line with the launcher's "📄 Tailscale output:" echo.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "../../../../support/tests/patience.hpp"
#include "fakes.hpp"
#include "kalo/test/wait.hpp"
#include "tailscale/login.hpp"

namespace {

using namespace kalo::tailscale;
using namespace kalo::tailscale::test;

const std::string kMarker = "https://login.example.test/a/";
const std::string kUrl = "https://login.example.test/a/1f2e3d4c";

// A zombie keeps its /proc entry: gone means killed and reaped.
// A limit of zero looks once.
bool gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(1)) {
  // stat on /proc/<pid> fails once the entry is gone; wait_until checks again every 10 ms until
  // that happens or the limit passes.
  struct stat info {};
  return kalo::test::wait_until([&] { return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0; }, limit,
                                std::chrono::milliseconds(10));
}

// One tailscale up scenario: the fake's snippet, the expected outcome, the echoed lines and what
// must happen to the process afterwards.
struct UpCase {
  std::string name;
  std::string up;                  // what the fake client does for `up`
  std::string result;              // "url:<url>", "nothing" or the error's alternate form
  std::vector<std::string> lines;  // the "📄 Tailscale output: " lines, without that prefix
  bool stopped = true;             // the client was killed (or had ended) and is reaped; else it
                                   // runs on and is reaped when it ends by itself
  bool times_out = false;          // only this client is given the short time-out it must reach
};

TEST(GetAuthUrl, DecidesFromTheMergedOutput) {
  const UpCase cases[] = {
      {"login prompt on standard error, then waits", login_prompt_then_block(kUrl), "url:" + kUrl,
       {"", "To authenticate, visit:", "", "\t" + kUrl}},
      {"two lines, then the marker after text with blanks after it",
       "echo starting; echo 'still starting' >&2; printf 'Visit: %s \\t \\n' '" + kUrl + "'; exec sleep 30",
       "url:" + kUrl, {"starting", "still starting", "Visit: " + kUrl + " \t "}},
      {"the URL runs from the first https:// of the line",
       "echo 'see https://docs.example.test then " + kUrl + "'; exec sleep 30",
       "url:https://docs.example.test then " + kUrl, {"see https://docs.example.test then " + kUrl}},
      {"marker and success word in one line", "echo 'Success. " + kUrl + "'; exec sleep 30", "url:" + kUrl,
       {"Success. " + kUrl}},
      {"https:// without the marker reads on", "echo 'https://example.test/x'; echo Success.; exec sleep 30",
       "nothing", {"https://example.test/x", "Success."}},
      {"success and stays running", "echo Success.; exec sleep 30", "nothing", {"Success."}},
      {"CRLF lines", "printf 'one\\r\\nSuccess.\\r\\n'; exec sleep 30", "nothing", {"one", "Success."}},
      {"last line without a line feed", "printf 'Success.'", "nothing", {"Success."}},
      {"ends at once, no output", "exit 0", "nothing", {}},
      {"ends with a failure status, no output", "exit 1", "tailscale up failed with exit code: Some(1)", {}},
      // Killed at once at the end of its output: an end by a signal cannot be
      // told from the launcher's own kill.
      {"killed by a signal after some output", "echo hello; kill -9 $$", "nothing", {"hello"}},
      {"closes its output and stays running", "echo hello; exec >&- 2>&-; exec sleep 30", "nothing", {"hello"}},
      {"silent and blocking", "exec sleep 30",
       "Timed out waiting for tailscale up: no login URL or \"Success.\" within 300 ms", {}, true, true},
      {"output that is not UTF-8", "printf 'fine\\n\\377\\376\\n'; exec sleep 1",
       "Failed to read line from tailscale up: stream did not contain valid UTF-8", {"fine"}, false},
  };
  FakeFolder fakes;
  for (const auto& c : cases) {
    ClientScript script;
    script.up = c.up;
    fakes.install_client(script);
    // Removing the old pid file makes each case read the pid written by its own client.
    fs::remove(fakes.path("pid-up"));
    testing::internal::CaptureStdout();
    // The others answer before any time-out: theirs is long enough for a busy
    // machine to start the client and read its lines.
    const auto limit = c.times_out ? std::chrono::milliseconds(300) : kalo::test::patient(std::chrono::seconds(10));
    const auto result = get_auth_url(fakes.cli(), kMarker, limit);
    const std::string out = testing::internal::GetCapturedStdout();

    std::string expected = "🔗 Running tailscale up to get auth URL...\n";
    for (const auto& line : c.lines) expected += "📄 Tailscale output: " + line + "\n";
    EXPECT_EQ(out, expected) << c.name;
    // A "url:" result holds the expected URL after its four-character prefix; "nothing" means
    // success with no URL.
    if (c.result.rfind("url:", 0) == 0) {
      ASSERT_TRUE(result.ok() && result->has_value()) << c.name;
      EXPECT_EQ(**result, c.result.substr(4)) << c.name;
    } else if (c.result == "nothing") {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().alternate();
      EXPECT_FALSE(result->has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().alternate(), c.result) << c.name;
    }
    const pid_t pid = std::stoi(read_file(fakes.path("pid-up")));
    // A stopped client must be gone within a second. The client left running (the non-UTF-8 case)
    // must still be there at the first look and gone within 3 s, once its own sleep 1 ends.
    if (c.stopped) {
      EXPECT_TRUE(gone(pid)) << c.name << ": up still there";
    } else {
      EXPECT_FALSE(gone(pid, std::chrono::milliseconds(0))) << c.name << ": up was stopped";
      EXPECT_TRUE(gone(pid, std::chrono::seconds(3))) << c.name << ": up was not reaped after it ended";
    }
  }
  // The last call the fake saw is up, so no other subcommand followed the cases.
  EXPECT_EQ(fakes.calls().back(), "up");
}

// A fresh folder has no client installed, so starting it fails with the OS's text.
TEST(GetAuthUrl, ClientThatCannotStart) {
  FakeFolder fakes;
  testing::internal::CaptureStdout();
  const auto result = get_auth_url(fakes.cli(), kMarker, std::chrono::seconds(1));
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().alternate(), "Failed to spawn tailscale up: No such file or directory (os error 2)");
}

// Only the exit status decides the result. A kill by signal leaves no code, which appears as None.
TEST(LeaveNetwork, ExitStatusDecides) {
  struct Case {
    std::string logout;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"echo 'Logged out.'", ""},
      {"exit 1", "Tailscale logout failed with exit code: Some(1)"},
      {"kill -9 $$", "Tailscale logout failed with exit code: None"},
  };
  FakeFolder fakes;
  for (const auto& c : cases) {
    ClientScript script;
    script.logout = c.logout;
    fakes.install_client(script);
    testing::internal::CaptureStdout();
    const auto left = leave_network(fakes.cli());
    // The client writes on the launcher's own console.
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      EXPECT_TRUE(left.ok()) << c.logout;
      EXPECT_EQ(out, "Logged out.\n");
    } else {
      ASSERT_FALSE(left.ok()) << c.logout;
      EXPECT_EQ(left.error().alternate(), c.error);
    }
  }
  // Each case ran logout exactly once and nothing else.
  EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"logout", "logout", "logout"}));

  // A folder in the client's place cannot be run, which gives permission denied.
  fs::create_directories(fakes.path("folder"));
  const auto folder = leave_network(fakes.path("folder"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().alternate(), "Failed to run tailscale logout: Permission denied (os error 13)");
}

// The URL, including its $(...), reaches the opener unchanged as one logged line. A failing opener
// is reported with its program, the URL and its status, and a missing opener with the OS's text.
TEST(OpenInBrowser, ProgramOpenerPassesTheUrlAsTheOneArgument) {
  FakeFolder fakes;
  const std::string url = kUrl + "?a=1&b=$(touch pwned)";
  ASSERT_TRUE(open_in_browser(program_opener(fakes.opener(0)), url).ok());
  EXPECT_EQ(read_lines(fakes.path("opener.log")), std::vector<std::string>{url});

  const auto failing = open_in_browser(program_opener(fakes.opener(1)), kUrl);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().alternate(), "Failed to open browser: \"" + fakes.path("bin/opener").string() + "\" \"" +
                                             kUrl + "\" exited with Some(1)");
  const auto missing = open_in_browser(program_opener(fakes.path("no-opener")), kUrl);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().alternate(), "Failed to open browser: No such file or directory (os error 2)");
}

}  // namespace
