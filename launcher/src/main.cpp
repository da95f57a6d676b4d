// kalo-launcher: a tray launcher for one configured program.
#include "kalo/shell/process.hpp"
#include "kalo/shell/toolkit.hpp"
#include "lib/startup.hpp"

// Before anything else, static constructors of the libraries included: a closed
// standard stream must not be handed out as the next file descriptor, and a write
// to a closed socket must fail instead of ending the process.
__attribute__((constructor(101))) static void prepare_process_first() { kalo::shell::prepare_process(); }

int main() {
  // GTK changes the environment as it starts: before any thread may read it
  // (the start of the configured program, for one, leaves a thread behind).
  kalo::shell::prepare_toolkit();
  kalo::launcher::launcher_main();
  return 0;
}
