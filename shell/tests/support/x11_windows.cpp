/*
 * Gives tests a handle on one X display connection, held for the object's lifetime, to find,
 * inspect and close top-level windows by process and title. The constructor opens the display
 * named by the DISPLAY environment variable and installs an error handler that applies to the
 * whole process. find scans the root window's direct children, matching the _NET_WM_PID property
 * and then the window name. viewable reads the window's map state. request_close asks the owning
 * client to close the window through the window-manager protocol instead of destroying it.
 */
#include "kalo/test/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kalo::test {
namespace {

::Display* as_display(void* display) { return static_cast<::Display*>(display); }

// A window that goes away between the look-up and the read (one of the web
// engine's, say) is no failure; Xlib's own handler would end the test program.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

// XSetErrorHandler sets one handler for the whole process, so errors on any X connection in the
// test program are ignored from here on.
X11Windows::X11Windows() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_errors); }

X11Windows::~X11Windows() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

unsigned long X11Windows::find(pid_t pid, const std::string& title) {
  ::Display* display = as_display(display_);
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are listed, so windows nested deeper are never matched.
  XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
  ::Window found = 0;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  // The loop ends at the first match; 0 (None) serves as the not-found value, so it is what the
  // method returns when nothing matches.
  for (unsigned i = 0; i < count && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // One 32-bit item of type CARDINAL is asked for; windows without a _NET_WM_PID property yield
    // no data and are skipped.
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success || data == nullptr) {
      continue;
    }
    // Xlib hands back format-32 properties as an array of C long, so the item is read as unsigned
    // long even where long is 64 bits.
    const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    char* name = nullptr;
    // The name is fetched only for windows of the wanted process; XFetchName returns zero when the
    // window has no name.
    if (owner == pid && XFetchName(display, children[i], &name) && name != nullptr) {
      // The comparison is exact, so a title that differs only in case does not match.
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool X11Windows::viewable(unsigned long window) {
  XWindowAttributes attributes{};
  // IsViewable needs the window and all its ancestors mapped; a zero status, for example because
  // the window is gone, gives false.
  return XGetWindowAttributes(as_display(display_), window, &attributes) != 0 && attributes.map_state == IsViewable;
}

void X11Windows::request_close(unsigned long window) {
  ::Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // A WM_PROTOCOLS message carrying WM_DELETE_WINDOW asks the client to close on its own terms, so
  // it may prompt or refuse.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // Xlib buffers requests, and without the flush the message could sit in the buffer until some
  // later call.
  XFlush(display);
}

}  // namespace kalo::test
