// The shell calls WebKit by its functions' own names; here each name is a jump
// through a slot that load_webkit() fills from the library, opened with dlopen.
// Until then a slot leads to a fatal error, so a WebKit call before the first web
// view is a loud defect, never a silent one. Built this way on x86-64 only
// (KALO_WEBKIT_ON_DEMAND); elsewhere WebKit is linked as usual.
#include "webkit_on_demand.hpp"

#include <dlfcn.h>

#include <string>

#include "kalo/shell/process.hpp"

#ifdef KALO_WEBKIT_ON_DEMAND

namespace {

[[noreturn]] void called_before_load() {
  kalo::shell::fatal_error("a WebKit function was called before WebKit was loaded");
}

}  // namespace

#define KALO_WEBKIT_FUNCTION(name)                                                                       \
  extern "C" __attribute__((visibility("hidden"))) void* kalo_webkit_slot_##name;                       \
  void* kalo_webkit_slot_##name = reinterpret_cast<void*>(&called_before_load);                          \
  asm(".pushsection .text\n.globl " #name "\n.type " #name ", @function\n" #name                        \
      ":\n\tjmp *kalo_webkit_slot_" #name "(%rip)\n.size " #name ", .-" #name "\n.popsection\n");
#include "webkit_functions.inc"
#undef KALO_WEBKIT_FUNCTION

namespace kalo::shell::gtk {

void load_webkit() {
  static bool loaded = false;
  if (loaded) return;
  void* library = ::dlopen(KALO_WEBKIT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) fatal_error(std::string("cannot load WebKit: ") + ::dlerror());
#define KALO_WEBKIT_FUNCTION(name)                                                               \
  if (void* address = ::dlsym(library, #name)) {                                                 \
    kalo_webkit_slot_##name = address;                                                           \
  } else {                                                                                       \
    fatal_error("cannot load WebKit: " KALO_WEBKIT_LIBRARY " has no function " #name);            \
  }
#include "webkit_functions.inc"
#undef KALO_WEBKIT_FUNCTION
  loaded = true;
}

}  // namespace kalo::shell::gtk

#else

namespace kalo::shell::gtk {

void load_webkit() {}

}  // namespace kalo::shell::gtk

#endif
