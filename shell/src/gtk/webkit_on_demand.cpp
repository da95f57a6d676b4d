// Opens WebKit with dlopen and fills the function table from it. Nothing here is
// tied to a processor: a function pointer per name, typed by WebKit's headers.
#include "webkit_on_demand.hpp"

#include <dlfcn.h>

#include <optional>

namespace kalo::shell::gtk {
namespace {

WebKitFunctions& table() {
  static WebKitFunctions functions;
  return functions;
}

std::string needed_release() {
  return "WebKitGTK " + std::to_string(kWebKitNeeded.major) + "." + std::to_string(kWebKitNeeded.minor) +
         " or newer";
}

Status open_webkit() {
  void* library = ::dlopen(kWebKitLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return fail("cannot load " + needed_release() + ": " + (reason != nullptr ? reason : kWebKitLibrary));
  }
  WebKitFunctions found;
#define KALO_WEBKIT_FUNCTION(name, since_major, since_minor)                                                     \
  if (void* address = ::dlsym(library, #name)) {                                                       \
    found.name = reinterpret_cast<decltype(found.name)>(address);                                      \
  } else {                                                                                             \
    ::dlclose(library);                                                                                \
    return fail("cannot load " + needed_release() + ": " + kWebKitLibrary + " has no function " #name); \
  }
#include "webkit_functions.inc"
#undef KALO_WEBKIT_FUNCTION
  table() = found;  // the library stays open for the life of the process
  return success();
}

}  // namespace

Status load_webkit() {
  static std::optional<Status> outcome;
  if (!outcome) outcome = open_webkit();
  return *outcome;
}

const WebKitFunctions& webkit() { return table(); }

}  // namespace kalo::shell::gtk
