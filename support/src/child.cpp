/*
 * Starts child processes whose standard streams are left as they are, sent to /dev/null, or piped
 * back to us, and waits for them. Child::spawn opens a close-on-exec pipe for each piped output,
 * records in the spawn settings how each stream is connected, and keeps only the read ends, so a
 * Child owns its pid and those ends. wait and try_wait keep the decoded status, and a Child
 * dropped before a status was read hands its pid to background reaping. run_to_end reads both
 * pipes with poll until each ends, then waits and returns the text with the status.
 */
#include "kalo/support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kalo/support/os_error.hpp"
#include "spawn.hpp"

namespace kalo {
namespace {

// A child ended by a signal has no exit code, so its status carries none, which exit_code_text
// shows as "None"; an exit with 3 shows as "Some(3)".
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status)};
  return ExitStatus{std::nullopt};
}

// Both ends close-on-exec: only the dup2 in the child's own file actions makes a
// copy that survives its exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Status open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return success();
}

// Any mode other than null or pipe adds no action, so the child keeps the stream it inherits;
// pipe_end is only read for Stdio::pipe.
void connect(spawning::SpawnSettings& settings, Stdio mode, int target, int pipe_end, int open_flags) {
  if (mode == Stdio::null) settings.open(target, "/dev/null", open_flags);
  if (mode == Stdio::pipe) settings.dup(pipe_end, target);
}

}  // namespace

std::string exit_code_text(const ExitStatus& status) {
  if (!status.code) return "None";
  return "Some(" + std::to_string(*status.code) + ")";
}

Result<Child> Child::spawn(const Command& command) {
  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  // The child reads its end of stdin; a pipe there would need a writer we do not offer.
  if (command.in == Stdio::pipe) return fail("a piped standard input is not supported");
  if (command.out == Stdio::pipe)
    if (auto opened = open_pipe(out_pipe); !opened) return fail(opened.error());
  if (command.err == Stdio::pipe && !command.merge_err_into_out)
    if (auto opened = open_pipe(err_pipe); !opened) return fail(opened.error());
  // Merging puts both streams on the stdout pipe, so without one there is nowhere to send them;
  // pipes opened above close as this returns.
  if (command.merge_err_into_out && command.out != Stdio::pipe) return fail("merged output needs a pipe");

  spawning::SpawnSettings settings;
  connect(settings, command.in, STDIN_FILENO, -1, O_RDONLY);
  connect(settings, command.out, STDOUT_FILENO, out_pipe.write.get(), O_WRONLY);
  if (command.merge_err_into_out) {
    // stderr gets a copy of the stdout pipe's write end, so both streams land in one text, and no
    // stderr pipe exists, leaving err_fd_ at -1.
    settings.dup(out_pipe.write.get(), STDERR_FILENO);
  } else {
    connect(settings, command.err, STDERR_FILENO, err_pipe.write.get(), O_WRONLY);
  }
  settings.close_from(3);
  const auto pid = settings.spawn(command.program, command.args);
  if (!pid) return fail(pid.error());

  Child child;
  child.pid_ = *pid;
  // The write ends stay in the local pipes and close as spawn returns, so the parent keeps none;
  // otherwise the read ends would never see end of file.
  child.out_fd_ = std::move(out_pipe.read);
  child.err_fd_ = std::move(err_pipe.read);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    // other keeps pid -1 and no descriptors, so its destructor neither reaps nor closes anything
    // that is now ours.
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::move(other.out_fd_);
    err_fd_ = std::move(other.err_fd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_stdout();
  close_stderr();
  if (pid_ > 0 && !status_) reap_in_background();
  pid_ = -1;
}

void Child::close_stdout() { out_fd_.reset(); }
void Child::close_stderr() { err_fd_.reset(); }

Status Child::kill() {
  // After a wait or background reaping the status is set, so no signal goes to a pid that may
  // already belong to another process.
  if (pid_ <= 0 || status_) return success();
  if (::kill(pid_, SIGKILL) != 0) return fail(last_os_error_text());
  return success();
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no child to wait for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error_text());
  }
  status_ = decode(status);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return fail("no child to wait for");
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return fail(last_os_error_text());
  }
  // waitpid returning 0 means the child is still running, which yields an empty optional rather
  // than a failure.
  if (done == 0) return std::optional<ExitStatus>();
  status_ = decode(status);
  return std::optional<ExitStatus>(*status_);
}

void Child::reap_in_background() {
  if (pid_ <= 0 || status_) return;
  spawning::reap_in_background(pid_);
  // From now on the background thread owns the status.
  status_ = ExitStatus{std::nullopt};
  pid_ = -1;
}

Result<Output> run_to_end(const Command& command) {
  auto spawned = Child::spawn(command);
  if (!spawned) return fail(spawned.error());
  Child child = std::move(spawned).value();

  Output output;
  struct Stream {
    int fd;
    std::string* text;
  };
  std::vector<Stream> open_streams;
  if (child.stdout_fd() >= 0) open_streams.push_back({child.stdout_fd(), &output.out});
  if (child.stderr_fd() >= 0) open_streams.push_back({child.stderr_fd(), &output.err});

  // After a failed poll or read the child is ended and reaped; that failure is
  // the one the caller hears about, whatever the kill or the wait report.
  const auto abandon = [&child](std::string error) -> Result<Output> {
    (void)child.kill();
    (void)child.wait();
    return fail(std::move(error));
  };

  char buffer[16 * 1024];
  while (!open_streams.empty()) {
    std::vector<pollfd> polled;
    for (const auto& stream : open_streams) polled.push_back(pollfd{stream.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return abandon(last_os_error_text());
    }
    // Walking backwards lets an erase at i leave the entries still to visit (all below i) at the
    // same index as in polled.
    for (std::size_t i = polled.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        open_streams[i].text->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        // A read of 0 is end of file (a hang-up shows up the same way), so that stream leaves the
        // poll set.
        open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (errno != EINTR && errno != EAGAIN) {
        return abandon(last_os_error_text());
      }
    }
  }
  child.close_stdout();
  child.close_stderr();
  auto status = child.wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

}  // namespace kalo
