/*
 * Screen opens the default X display. read finds a process's window by title through windows_,
 * grabs the window's whole contents and counts pixels by colour band. The error handler set at
 * construction replaces Xlib's default one, which ends the program on an X error.
 */
#include "probe_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace kalo::bench {
namespace {

::Display* as_display(void* display) { return static_cast<::Display*>(display); }

// A window that goes away between the look-up and the read is no failure.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

Screen::Screen() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_errors); }

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

// Returns zero figures when no viewable window is found. shown is set before the grab, so a failed
// XGetImage reports shown with zero area. Channels come from bits 16–23, 8–15 and 0–7, so 0x007AFF
// gives 0, 122 and 255, which counts as accent.
WindowPixels Screen::read(pid_t pid, const std::string& title) {
  ::Display* display = as_display(display_);
  WindowPixels pixels;
  const auto window = static_cast<::Window>(windows_.find(pid, title));
  if (window == 0) return pixels;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return pixels;
  pixels.shown = true;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  pixels.area = static_cast<long>(attributes.width) * attributes.height;
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                b = static_cast<int>(p & 0xff);
      if (r < 100 && g < 100 && b < 100) ++pixels.dark;
      if (r >= 250 && g >= 250 && b >= 250) ++pixels.white;
      if (r <= 8 && std::abs(g - 122) <= 8 && b >= 247) ++pixels.accent;
    }
  }
  XDestroyImage(image);
  return pixels;
}

}  // namespace kalo::bench
