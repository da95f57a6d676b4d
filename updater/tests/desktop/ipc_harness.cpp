// Test-only program: the updater's shell (same plug-ins, state, command handler
// and context as the real program) with the HTTP server, but instead of opening a
// browser it drives the page in window "main". Each line on standard input is a
// JSON array [command, args]; the page invokes it through its IPC bridge and the
// answer comes back on standard output as one line "RESULT <json>". A line
// "EVAL <body>" runs <body> as an async function in the page instead, and
// "EMIT <event> <json>" sends an application event ("EMITTED" once handed on).
// The window's page loads when the window is first shown, so the window is shown
// until its page is ready and then hidden, as the updater keeps it; with `--show`
// it stays on screen (for screenshots).
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>

#include "app.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "kalo/shell/app.hpp"
#include "kalo/shell/ipc.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/shell/opener.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/updater/context.hpp"
#include "server.hpp"
#include "../../../support/tests/patience.hpp"

namespace {

using kalo::shell::App;

constexpr const char* kReadyCheck =
    "return document.readyState === 'complete' && !!window.__KALO_IPC__ && "
    "!!document.querySelector('#root') && document.querySelector('#root').childElementCount > 0;";

// The page's own view of one call: resolved or rejected, and with what.
std::string call_script(const std::string& line) {
  return "const [command, args] = JSON.parse(" + kalo::shell::json_string(line) +
         ");\n"
         "const input = args && Array.isArray(args.$bytes) ? new Uint8Array(args.$bytes) : args;\n"
         "try {\n"
         "  const value = await window.__KALO_IPC__.invoke(command, input);\n"
         "  return { ok: true, type: typeof value, value: value };\n"
         "} catch (e) {\n"
         "  return { ok: false, type: typeof e, isError: e instanceof Error,\n"
         "           value: e instanceof Error ? e.message : e };\n"
         "}\n";
}

void wait_for_page(App& app, int tries_left, bool show) {
  auto window = app.window("main");
  if (!window) {
    kalo::console_line("FAILED no window main");
    app.exit(1);
    return;
  }
  window->evaluate_async(kReadyCheck, [&app, tries_left, show](kalo::Result<std::string> ready) {
    if (ready && ready.value() == "true") {
      if (!show) (void)app.window("main")->hide();
      kalo::console_line("READY");
      return;
    }
    if (tries_left == 0) {
      kalo::console_line("FAILED the page did not load");
      app.exit(1);
      return;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<std::tuple<App*, int, bool>*>(data);
          wait_for_page(*std::get<0>(*job), std::get<1>(*job), std::get<2>(*job));
          return G_SOURCE_REMOVE;
        },
        new std::tuple<App*, int, bool>(&app, tries_left - 1, show),
        [](gpointer data) { delete static_cast<std::tuple<App*, int, bool>*>(data); });
  });
}

struct Input {
  App* app;
  std::string pending;
};

gboolean on_input(gint fd, GIOCondition, gpointer data) {
  auto* input = static_cast<Input*>(data);
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    input->app->exit(0);
    return G_SOURCE_REMOVE;
  }
  input->pending.append(chunk, static_cast<std::size_t>(n));
  for (auto newline = input->pending.find('\n'); newline != std::string::npos; newline = input->pending.find('\n')) {
    const std::string line = input->pending.substr(0, newline);
    input->pending.erase(0, newline + 1);
    if (line.empty()) continue;
    if (line.starts_with("EMIT ")) {
      const auto blank = line.find(' ', 5);
      (void)input->app->emit(line.substr(5, blank - 5), line.substr(blank + 1));
      kalo::console_line("EMITTED");
      continue;
    }
    const std::string script = line.starts_with("EVAL ") ? line.substr(5) : call_script(line);
    input->app->window("main")->evaluate_async(script, [](kalo::Result<std::string> answer) {
      kalo::console_line("RESULT " + (answer ? answer.value() : "{\"harness_error\":" +
                                                                    kalo::shell::json_string(answer.error()) + "}"));
    });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

__attribute__((constructor(101))) static void prepare_process_first() { kalo::shell::prepare_process(); }

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  auto state = std::make_shared<kalo::updater::AppState>();
  kalo::shell::Builder builder;
  builder.plugin(std::make_unique<kalo::shell::LoggingPlugin>());
  builder.plugin(std::make_unique<kalo::shell::OpenerPlugin>(kalo::shell::OpenerSettings{.intercept_links = true}));
  builder.manage<kalo::updater::AppState>(state);
  builder.invoke_handler(kalo::updater::dispatch_command);
  builder.setup([state, show](App& app) {
    app.runtime().spawn(kalo::updater::server::init_server(state, app.runtime()));
    if (auto window = app.window("main"); window && show) (void)window->focus();
    g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_input, new Input{&app, {}});
    // Tried every 100 ms for 20 s, stretched as the tests' own waits are.
    wait_for_page(app, static_cast<int>(kalo::test::patient(std::chrono::seconds(20)) / std::chrono::milliseconds(100)),
                  show);
    return kalo::success();
  });
  auto context = kalo::updater::build_context(kalo::updater::context::inner);
  auto ran = builder.run(std::move(context));
  kalo::console_error_line("the shell did not run: " + (ran ? std::string() : ran.error()));
  return 1;
}
