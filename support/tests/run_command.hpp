// Runs a program to its end for a test, started directly (no shell, so paths
// need no quoting), and gives its exit code and what it printed.
#pragma once

#include <string>
#include <vector>

#include "kalo/support/child.hpp"

namespace kalo::test {

struct CommandRun {
  int status = -1;     // the exit code; -1 when it could not start or a signal ended it
  std::string output;  // standard output, with standard error in it when asked for
};

inline CommandRun run_command(const std::vector<std::string>& argv, bool with_stderr = false) {
  Command command{argv.front(), {argv.begin() + 1, argv.end()}};
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = with_stderr ? Stdio::pipe : Stdio::null;
  command.merge_err_into_out = with_stderr;
  CommandRun run;
  auto output = run_to_end(command);
  if (!output) {
    run.output = output.error();
    return run;
  }
  run.status = output->status.code.value_or(-1);
  run.output = std::move(output->out);
  return run;
}

}  // namespace kalo::test
