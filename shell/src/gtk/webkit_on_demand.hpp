// WebKit is loaded when the first web view is made, not at process start: linking
// it costs every start some 60 ms and tens of MiB (its ~120 libraries loaded and
// relocated), which a tray icon or a window that stays hidden never needs. The
// programs are not linked against it; the shell calls it through one table of
// typed function pointers, filled by dlsym when WebKit is opened.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "kalo/support/result.hpp"

namespace kalo::shell::gtk {

// The library that holds every function of the table (JavaScriptCore's come
// with it, as its dependency).
inline constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

struct WebKitRelease {
  int major = 0;
  int minor = 0;
};

// The oldest WebKitGTK release that has every function of the table.
inline constexpr WebKitRelease kWebKitNeeded = [] {
  WebKitRelease newest;
#define KALO_WEBKIT_FUNCTION(name, since_major, since_minor)                             \
  if ((since_major) > newest.major || ((since_major) == newest.major && (since_minor) > newest.minor)) { \
    newest = {since_major, since_minor};                                                   \
  }
#include "webkit_functions.inc"
#undef KALO_WEBKIT_FUNCTION
  return newest;
}();
static_assert(WEBKIT_CHECK_VERSION(kWebKitNeeded.major, kWebKitNeeded.minor, 0),
              "the WebKitGTK headers are older than the functions of webkit_functions.inc");

// Every WebKit function the shell calls, with the type its header gives it.
struct WebKitFunctions {
#define KALO_WEBKIT_FUNCTION(name, since_major, since_minor) decltype(&::name) name = nullptr;
#include "webkit_functions.inc"
#undef KALO_WEBKIT_FUNCTION
};

// Opens WebKit and fills the table, once: later calls give the first outcome,
// an error that says what is missing. Main thread.
Status load_webkit();

// The filled table; only after load_webkit() succeeded.
const WebKitFunctions& webkit();

// The header's WEBKIT_WEB_VIEW() would call the library's type function by
// its own name, which is not linked.
inline WebKitWebView* as_web_view(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, webkit().webkit_web_view_get_type(), WebKitWebView);
}

}  // namespace kalo::shell::gtk
