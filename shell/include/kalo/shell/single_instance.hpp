// One running copy of a program per user session, for programs that opt in with
// Builder::single_instance. The running copy owns the program's identifier as a
// name on the session bus. A later start in the same session finds it there, asks
// it to come forward and ends with status 0 before it has set anything up (no
// run time, plug-in or window). The running copy also offers the desktop the
// action "quit" (org.freedesktop.Application.ActivateAction), which ends it
// through the shell's exit route with status 0, as the system's quit does.
// Without a session bus every start runs on its own, as if it had not opted in.
#pragma once

#include <functional>
#include <string_view>

namespace kalo::shell {

class App;

// The action of the running copy that a menu entry's Quit asks for.
inline constexpr std::string_view kQuitActionName = "quit";
// How a start that handed over to the running copy ends, and how the Quit action ends that copy.
inline constexpr int kHandedOverStatus = 0;
inline constexpr int kQuitActionStatus = 0;

struct SingleInstance {
  // Main thread of the running copy, once for every later start that found it.
  std::function<void(App&)> on_another_start;
};

}  // namespace kalo::shell
