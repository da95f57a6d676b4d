// The session bus side of single_instance.hpp, for Builder::run.
#pragma once

#include "kalo/shell/app.hpp"
#include "kalo/shell/single_instance.hpp"

namespace kalo::shell::gtk {

enum class Claim {
  owned,        // this copy owns the name and serves the running copy's calls
  handed_over,  // another copy owns it and has been asked to come forward
  alone,        // no session bus, or no answer from it: this copy runs on its own
};

// Main thread, once the toolkit is up and before any thread of the shell's own
// starts (GDBus starts one of its own here). Claims the identifier of the app's
// context on the session bus.
Claim claim_session(App& app, SingleInstance settings);

}  // namespace kalo::shell::gtk
