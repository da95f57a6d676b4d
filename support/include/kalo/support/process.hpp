// Child processes started without waiting for them.
#pragma once

#include <string>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo {

// Starts program (looked up on PATH when it has no slash) with args, inheriting
// environment, working folder and standard streams. The child is reaped in the
// background so it never lingers as a zombie; nobody waits for it otherwise.
// Fails with the system's error text when the program cannot be executed.
// pass_fd, when not negative, is handed to the child as its descriptor 3.
// Session::own starts the child as the leader of a session of its own, so what
// a terminal sends to our process group (Ctrl+C's SIGINT, a hang-up) passes it by.
enum class Session { inherit, own };
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, int pass_fd = -1,
                      Session session = Session::inherit);

}  // namespace kalo
