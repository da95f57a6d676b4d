// A version's program called with a lifecycle argument ("--obsolete",
// "--uninstall") by the helper: waited for up to a limit, so a program that
// ignores the argument and runs on cannot hold up what follows.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kalo/support/child.hpp"
#include "kalo/support/result.hpp"

namespace kalo::updates::detail {

struct CallOutcome {
  std::optional<ExitStatus> status;  // nothing: it did not end within its limit and was killed
  std::string output;                // what it wrote to standard output (a pipe) meanwhile, at most 1 MiB
};

// Starts the command and waits up to `limit` for it to end, reading its output
// meanwhile when that is a pipe; past the limit it is killed (SIGKILL) and
// reaped. A process it left behind holding the pipe holds nothing up. Fails
// when it cannot be started.
Result<CallOutcome> call_within(const Command& command, std::chrono::milliseconds limit);

// "10 s", or "300 ms" for a limit of no whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace kalo::updates::detail
