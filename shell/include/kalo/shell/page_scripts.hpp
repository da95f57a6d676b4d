// Page-side scripts of the shell that a program's context can carry in
// `ApplicationContext::page_scripts`. The shell adds them, in the order given,
// after its IPC bridge in the program's own pages when the configuration turns
// the global script object on.
#pragma once

#include <string_view>

namespace kalo::shell {

// Defines window.__KALO__ on top of the bridge (window.__KALO_IPC__):
// core.invoke, event.{listen, unlisten, emit, emitTo}, window.getCurrentWindow
// and app.{getName, getVersion, getIdentifier, getShellVersion}.
std::string_view global_object_script();

// Adds window.__KALO__.notification: desktop notification calls, each one a
// "plugin:notification|<command>" invocation. Nothing is invoked at load.
std::string_view notification_page_script();

// Adds window.__KALO__.opener: openUrl, openPath and revealItemInDir, each one a
// "plugin:opener|<command>" invocation. Nothing is invoked at load.
std::string_view opener_page_script();

}  // namespace kalo::shell
