/*
 * Tests check_tailscale_status, which runs the client's status --json, prints the command and then
 * one verdict line. It returns true only for a zero exit with BackendState exactly "Running". A
 * failing status, a missing key or a non-string value gives false with a warning, while output
 * that is not one JSON document is an error. A missing client or a dangling link counts as not
 * installed, and nothing is run.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tailscale/status.hpp"

namespace {

using namespace kalo::tailscale;
using namespace kalo::tailscale::test;

// One status run: the fake's snippet, the expected result and the lines printed after the command
// line.
struct StatusCase {
  std::string name;
  std::string status;             // what the fake client does for `status --json`
  std::string result;             // "true", "false" or the error's alternate form (prefix)
  std::vector<std::string> lines; // after "📡 Checking status with command: <cli>"
};

TEST(CheckTailscaleStatus, ReadsBackendStateOnly) {
  const std::string not_found = "⚠️  Tailscale BackendState not found in response.";
  const std::string failed_line = "⚠️  Tailscale status command failed (likely not running/logged in). Exit code: ";
  // The match is exact, so other letter case or a trailing blank gives false, though whitespace
  // around the document is allowed. A failing exit status wins over valid JSON, so status 1 with
  // "Running" still gives false.
  const StatusCase cases[] = {
      {"running", status_json("Running"), "true", {"📡 Tailscale BackendState: Running"}},
      {"needs login", status_json("NeedsLogin"), "false", {"📡 Tailscale BackendState: NeedsLogin"}},
      {"stopped", status_json("Stopped"), "false", {"📡 Tailscale BackendState: Stopped"}},
      {"other case", status_json("running"), "false", {"📡 Tailscale BackendState: running"}},
      {"trailing blank in value", status_json("Running "), "false", {"📡 Tailscale BackendState: Running "}},
      {"blanks around the document", "printf ' \\n{\"BackendState\":\"Running\"}\\n\\t'", "true",
       {"📡 Tailscale BackendState: Running"}},
      // Much on standard error while standard output is written must not stall it.
      {"noisy standard error", "head -c 200000 /dev/zero >&2; " + status_json("Running"), "true",
       {"📡 Tailscale BackendState: Running"}},
      {"daemon down", "echo 'failed to connect to local tailscaled' >&2; exit 1", "false", {failed_line + "Some(1)"}},
      {"failure status with valid JSON", status_json("Running") + "; exit 1", "false", {failed_line + "Some(1)"}},
      {"killed by a signal", "kill -9 $$", "false", {failed_line + "None"}},
      {"null", R"(echo '{"BackendState":null}')", "false", {not_found}},
      {"number", R"(echo '{"BackendState":5}')", "false", {not_found}},
      {"missing", R"(echo '{"Self":{"BackendState":"Running"}}')", "false", {not_found}},
      {"array", R"(echo '[{"BackendState":"Running"}]')", "false", {not_found}},
      {"empty output", "true", "Failed to parse Tailscale status: ", {}},
      {"trailing text", status_json("Running") + "; echo garbage", "Failed to parse Tailscale status: ", {}},
  };
  FakeFolder fakes;
  for (const auto& c : cases) {
    ClientScript script;
    script.status = c.status;
    fakes.install_client(script);
    testing::internal::CaptureStdout();
    const auto result = check_tailscale_status(fakes.cli());
    const std::string out = testing::internal::GetCapturedStdout();

    std::string expected = "📡 Checking status with command: " + fakes.cli().string() + "\n";
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(out, expected) << c.name;
    if (c.result == "true" || c.result == "false") {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().alternate();
      EXPECT_EQ(*result, c.result == "true") << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      // An error must start with the case's prefix and be longer than it, so the parser's reason
      // follows the prefix.
      EXPECT_EQ(result.error().alternate().rfind(c.result, 0), 0u) << c.name << ": " << result.error().alternate();
      EXPECT_GT(result.error().alternate().size(), c.result.size()) << c.name;
    }
  }
  // The first call the fake saw was status --json.
  EXPECT_EQ(fakes.calls().front(), "status --json");
}

TEST(CheckTailscaleStatus, MissingClientAndUnrunnableClient) {
  FakeFolder fakes;
  // Missing, and a link whose target is missing: not installed, nothing run.
  fs::create_symlink(fakes.path("nowhere"), fakes.path("dangling"));
  // Both a missing path and a link to a missing target print the not-installed line and return
  // false rather than an error.
  for (const fs::path& cli : {fakes.cli(), fakes.path("dangling")}) {
    testing::internal::CaptureStdout();
    const auto result = check_tailscale_status(cli);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "⚠️  Tailscale not installed.\n");
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result);
    EXPECT_FALSE(is_tailscale_installed(cli));
  }

  // Present but no program: an error with the system's text.
  fs::create_directories(fakes.path("folder"));
  // A folder counts as installed because something exists at the path, yet running it fails.
  EXPECT_TRUE(is_tailscale_installed(fakes.path("folder")));
  testing::internal::CaptureStdout();
  const auto result = check_tailscale_status(fakes.path("folder"));
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().alternate(), "Failed to run tailscale status: Permission denied (os error 13)");
}

}  // namespace
