#include "kalo/shell/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kalo/shell/dispatch.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::shell {

// The event loop runs on the process's first thread, whose id is the pid.
bool on_main_thread() { return ::gettid() == ::getpid(); }

namespace {

bool descriptor_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

void reopen_on_dev_null(int fd) {
  const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
  // Streams are fixed in order 0, 1, 2, so open() hands back the lowest free
  // descriptor, which is this one; dup2 covers the odd case where it is not.
  kalo::UniqueFd opened(::open("/dev/null", flags | O_CLOEXEC));
  if (!opened) return;
  if (opened.get() == fd) {
    (void)opened.release();   // it is the stream now
    ::fcntl(fd, F_SETFD, 0);  // standard streams stay open across exec
    return;
  }
  ::dup2(opened.get(), fd);
}

std::string thread_name() {
  if (on_main_thread()) return "main";
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "<unnamed>";
}

}  // namespace

void prepare_process() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (descriptor_closed(fd)) reopen_on_dev_null(fd);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void report_fatal_error(std::string_view message, std::source_location where) {
  std::string report = "fatal error in thread '" + thread_name() + "' at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ":" + std::to_string(where.column()) + ": ";
  report.append(message);
  kalo::console_error_line(report);
}

void fatal_error(std::string_view message, std::source_location where) {
  report_fatal_error(message, where);
  exit_process(kFatalExitStatus);
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kalo::shell
