// The top-level X windows of a process, seen and closed as a window manager
// would. Kept apart from the tests: Xlib's macros clash with GoogleTest.
#pragma once

#include <sys/types.h>

#include <string>

namespace kalo::test {

class X11Windows {
 public:
  X11Windows();
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The process's top-level window titled `title`, or 0.
  unsigned long find(pid_t pid, const std::string& title);
  bool viewable(unsigned long window);
  // What a window manager sends when the user clicks the close button.
  void request_close(unsigned long window);

 private:
  void* display_;
};

}  // namespace kalo::test
