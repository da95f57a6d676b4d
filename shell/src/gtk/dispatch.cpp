#include "kalo/shell/dispatch.hpp"

#include <glib.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace kalo::shell {

void dispatch(std::function<void()> f) {
  // Always queued, never run inline: a caller on the main thread may hold state
  // (a signal handler's arguments, a half-built answer) that f must not see.
  auto* task = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kalo::shell
