// Building a program's application context on a thread of its own, with a
// stack large enough for the generated builder, before the shell starts.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "kalo/shell/context.hpp"
#include "kalo/support/result.hpp"

namespace kalo::shell {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// A program's context builder: the context, or the text of the built-in value
// that did not parse.
using ContextBuilder = std::function<Result<ApplicationContext>()>;

// Runs `build` on a thread named `thread_name` with an 8 MiB stack and waits for
// it. A thread that cannot be created ends the process with the fatal-error
// report ("unable to create thread with 8MiB stack: " and the system's text); a
// builder that fails (or throws, which only a broken build does) has its
// failure reported on its own thread, then `failure_line` goes to standard
// error and the process ends. Both with kFatalExitStatus.
ApplicationContext build_context_on_thread(const ContextBuilder& build, std::string_view thread_name,
                                           std::string_view failure_line);

}  // namespace kalo::shell
