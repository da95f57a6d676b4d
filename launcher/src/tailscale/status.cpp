/*
 * Answers whether the client exists and whether its daemon reports a running connection. The
 * status check runs `status --json` and parses only standard output. It treats a missing program,
 * a non-zero exit or a missing BackendState as disconnected, not as errors.
 */
#include "tailscale/status.hpp"

#include <sys/stat.h>

#include "kalo/support/child.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/json.hpp"

namespace kalo::tailscale {

bool is_tailscale_installed(const std::filesystem::path& cli) {
  struct stat info {};
  // Any stat failure, such as a dangling link or a permission error, counts as not installed.
  return ::stat(cli.c_str(), &info) == 0;
}

Outcome<bool> check_tailscale_status(const std::filesystem::path& cli) {
  if (!is_tailscale_installed(cli)) {
    console_line("⚠️  Tailscale not installed.");
    return false;
  }
  console_line("📡 Checking status with command: " + cli.string());

  Command command{cli.string(), {"status", "--json"}, Stdio::null, Stdio::pipe, Stdio::pipe};
  auto ran = run_to_end(command);
  if (!ran) return failed(Error::with_context("Failed to run tailscale status", ran.error()));
  if (!ran->status.success()) {
    console_line("⚠️  Tailscale status command failed (likely not running/logged in). Exit code: " +
                 exit_code_text(ran->status));
    return false;
  }

  auto document = json::parse(ran->out);
  if (!document) return failed(Error::with_context("Failed to parse Tailscale status", document.error().text()));
  const json::Value* state = document->find("BackendState");
  if (state == nullptr || !state->is_string()) {
    console_line("⚠️  Tailscale BackendState not found in response.");
    return false;
  }
  console_line("📡 Tailscale BackendState: " + *state->as_string());
  // Any other state, such as "NeedsLogin" or "Starting", counts as not connected.
  return *state->as_string() == "Running";
}

}  // namespace kalo::tailscale
