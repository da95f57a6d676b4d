// Every GTK and WebKit call happens on the main thread. Other threads hand their
// work over through this one function.
#pragma once

#include <functional>

namespace kalo::shell {

// Queues f to run on the main thread's event loop, after the current event; safe
// to call from any thread, also from the main thread itself.
void dispatch(std::function<void()> f);

// True on the thread that runs the event loop (the process's first thread).
bool on_main_thread();

}  // namespace kalo::shell
