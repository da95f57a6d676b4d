// The state of the main thread's event loop, for calls that other threads hand to
// it and wait for. A call that could never be answered (no loop yet, or none any
// more) fails at once instead of waiting.
#pragma once

#include <functional>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::shell::gtk {

inline constexpr std::string_view kLoopNotRunningText = "the event loop is not running";
inline constexpr std::string_view kLoopEndedText = "the event loop ended before the change was carried out";

// Main thread, around the loop: from loop_started on, run_on_main hands work to
// the loop; loop_ended answers every call still waiting with a failure.
void loop_started();
void loop_ended();
bool loop_running();

// Runs op on the main thread and returns its answer. On the main thread it runs at
// once; on another thread it is dispatched and the caller waits for the answer.
Status run_on_main(std::function<Status()> op);

}  // namespace kalo::shell::gtk
