// A plug-in adds page scripts and commands to the shell. Its commands are invoked
// as "plugin:<name>|<command>" and pass the window's permission check first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kalo/shell/ipc.hpp"
#include "kalo/support/result.hpp"

namespace kalo::shell {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Once, on the main thread, before any window exists.
  virtual Status setup(App& app) {
    (void)app;
    return success();
  }
  // Scripts run in every one of the shell's own pages before the page's scripts.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // One of its commands (the part after "|"), on the main thread. Returns false
  // for a command it does not know; the shell then rejects with not-found.
  virtual bool handle(std::string_view command, Invocation& invocation, App& app) {
    (void)command;
    (void)invocation;
    (void)app;
    return false;
  }
};

}  // namespace kalo::shell
