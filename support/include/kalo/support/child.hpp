// Child processes that the caller talks to and waits for. Programs are started
// directly (never through a shell), with the signal defaults and none of the
// parent's descriptors beyond the three standard streams; every pipe is opened
// close-on-exec, so a child that another thread starts at the same moment
// cannot hold one open. Every child is reaped: by wait(), or, when a Child is
// given up without waiting, by a background thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kalo/support/result.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo {

// Where one standard stream of the child goes.
enum class Stdio {
  inherit,  // the parent's own stream
  null,     // the null device
  pipe,     // a pipe whose other end the parent holds
};

struct ExitStatus {
  std::optional<int> code;  // nothing when a signal ended the child
  bool success() const { return code && *code == 0; }
};

// "Some(N)" for an exit with code N, "None" for an end by a signal.
std::string exit_code_text(const ExitStatus& status);

struct Command {
  std::string program;  // run as it is when it holds a slash, else looked up on PATH
  std::vector<std::string> args;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Standard error joins standard output's pipe (out must be Stdio::pipe), so the
  // two are read as one stream in the order the child wrote them.
  bool merge_err_into_out = false;
};

class Child {
 public:
  // Fails with the system's error text when the program cannot be started.
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was not waited for is reaped in the background.
  ~Child();

  pid_t pid() const { return pid_; }
  // Reading ends of the captured streams, or -1.
  int stdout_fd() const { return out_fd_.get(); }
  int stderr_fd() const { return err_fd_.get(); }
  void close_stdout();
  void close_stderr();

  // SIGKILL, unless the exit status has already been collected.
  Status kill();
  // Blocks until the child ends and collects its status (once; later calls
  // return the same status).
  Result<ExitStatus> wait();
  // The status when the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Leaves the child running; a background thread collects its status.
  void reap_in_background();

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  std::optional<ExitStatus> status_;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs command to its end. The captured streams are read at the same time, so
// a child that fills one pipe while the parent waits on the other never stalls.
// Fails with the system's error text when the child cannot be started, read or
// waited for.
Result<Output> run_to_end(const Command& command);

}  // namespace kalo
