#include "app.hpp"

#include <exception>
#include <optional>
#include <string>

#include "browser.hpp"
#include "commands.hpp"
#include "kalo/shell/context_thread.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/shell/opener.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/shell/single_instance.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/updater/context.hpp"
#include "server.hpp"

namespace kalo::updater {

kalo::shell::ApplicationContext build_context(const kalo::shell::ContextBuilder& build) {
  return kalo::shell::build_context_on_thread(build, CONTEXT_THREAD_NAME, CONTEXT_FAILED_LINE);
}

kalo::Status setup_app(kalo::shell::App& app, std::shared_ptr<AppState> state, const BrowserLaunch& launch) {
  // Detached: the server's end, failed bind included, is its own affair.
  app.runtime().spawn(server::init_server(state, app.runtime()));
  if (auto window = app.window(MAIN_WINDOW_LABEL)) (void)window->hide();
  open_browser(launch);
  state.reset();
  return kalo::success();
}

void run(BrowserLaunch launch) {
  auto state = std::make_shared<AppState>();
  kalo::shell::Builder builder;
  builder.plugin(std::make_unique<kalo::shell::LoggingPlugin>());
  builder.plugin(std::make_unique<kalo::shell::OpenerPlugin>(kalo::shell::OpenerSettings{.intercept_links = true}));
  builder.manage<AppState>(state);
  builder.invoke_handler(dispatch_command);
  auto browser = std::make_shared<const BrowserLaunch>(std::move(launch));
  builder.setup([state = std::move(state), browser](kalo::shell::App& app) mutable {
    return setup_app(app, std::move(state), *browser);
  });
  // A later start in the same session opens the page again from this copy and ends.
  builder.single_instance({.on_another_start = [browser](kalo::shell::App&) { open_browser(*browser); }});
  kalo::shell::ApplicationContext context = build_context(context::inner);
  const kalo::Status ran = builder.run(std::move(context));
  // run() comes back only when the shell could not run at all.
  kalo::shell::fatal_error(std::string(SHELL_RUN_FAILED) + ": " + (ran ? std::string("it ended early") : ran.error()));
}

}  // namespace kalo::updater
