// What the tray probe reads off the screen, kept apart from it: Xlib's macros
// clash with the project's own names.
#pragma once

#include <sys/types.h>

#include <string>

#include "kalo/test/x11_windows.hpp"

namespace kalo::bench {

struct WindowPixels {
  bool shown = false;  // the process has a viewable top-level window of that title
  long area = 0;       // the window's pixels
  long white = 0;      // pixels of the page's white card (every channel 250 or more)
  long dark = 0;       // pixels of text or logo (every channel below 100)
  long accent = 0;     // pixels of the page's accent blue (#007AFF), its button
};

class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }
  WindowPixels read(pid_t pid, const std::string& title);

 private:
  void* display_;
  test::X11Windows windows_;  // finds the window, as the desktop tests do
};

}  // namespace kalo::bench
