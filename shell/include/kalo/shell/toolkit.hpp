// The desktop toolkit, set up before the program starts any thread.
#pragma once

namespace kalo::shell {

// Opens the display and sets GTK up. GTK takes the desktop's start-up id out of
// the process's environment while it does, which is safe only while no other
// thread (ours or GLib's) may read the environment: a program calls this first
// thing in main, on the main thread. Calling it again does nothing. A display
// that cannot be opened is not reported here: Builder::run reports it at the
// place where a start without the toolkit has always failed; when a program
// never calls this, Builder::run sets the toolkit up itself.
void prepare_toolkit();

}  // namespace kalo::shell
