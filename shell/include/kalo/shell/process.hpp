// Process-wide start-up fix-ups and the fatal-error report.
#pragma once

#include <source_location>
#include <string_view>

namespace kalo::shell {

// Opens each closed standard stream on "/dev/null", so that no later file
// descriptor lands on 0, 1 or 2 by accident, and ignores SIGPIPE, so that a write
// to a closed socket or pipe by code that is not ours (C stdio on the standard
// streams, the toolkit, the web engine) fails with an error instead of ending the
// process. Our own writes keep the signal off themselves (kalo::write_all,
// kalo::SigpipeBlock) and rely on none of this, so they behave the same in tests.
// Call it before anything else (a program calls it from a high-priority
// constructor function).
void prepare_process();

// Status with which a failed start-up or a fatal error on the main thread ends.
inline constexpr int kFatalExitStatus = 101;

// Writes the fatal-error report to standard error: the failing thread's name, the
// source location and the message.
void report_fatal_error(std::string_view message, std::source_location where = std::source_location::current());

// The report, then the end of the process with kFatalExitStatus. For the main
// thread; another thread reports and ends only itself.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

// Ends the process at once with `status`, after flushing standard output and error;
// no static destructors run, so worker threads that still block cannot stall it.
[[noreturn]] void exit_process(int status);

}  // namespace kalo::shell
