/*
 * Starts the updater. run() registers the logging plugin, a link-intercepting opener plugin, the
 * shared AppState, the command handler and a setup hook, then builds the application context on a
 * thread of its own and hands everything to the shell. When the shell starts, the hook spawns the
 * server task, hides the main window, opens this platform's browser and drops its own reference to
 * the state. If the shell's run() ever returns, the process ends through fatal_error.
 */
#include "app.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

#include "browser.hpp"
#include "commands.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/shell/opener.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/updater/context.hpp"
#include "server/server.hpp"

namespace kalo::updater {
namespace {

// build points at the caller's function, which outlives the thread because build_context joins it.
// context stays empty when the build throws, and that is how build_context learns of the failure.
struct ContextJob {
  const std::function<kalo::shell::ApplicationContext()>* build = nullptr;
  std::optional<kalo::shell::ApplicationContext> context;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  ::pthread_setname_np(::pthread_self(), std::string(CONTEXT_THREAD_NAME).c_str());
  // Both catches keep every exception inside the thread's start routine. The failure is reported
  // here, and the result is left as an empty context.
  try {
    job->context = (*job->build)();
  } catch (const std::exception& error) {
    kalo::shell::report_fatal_error(error.what());
  } catch (...) {
    kalo::shell::report_fatal_error("the context builder failed");
  }
  return nullptr;
}

}  // namespace

// The context is built on a new thread whose stack size comes from CONTEXT_THREAD_STACK_BYTES.
// This function blocks until that thread ends.
kalo::shell::ApplicationContext build_context(const std::function<kalo::shell::ApplicationContext()>& build) {
  ContextJob job;
  job.build = &build;
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
  pthread_t thread{};
  const int started = ::pthread_create(&thread, &attributes, context_thread, &job);
  ::pthread_attr_destroy(&attributes);
  // pthread_create returns its error number rather than setting errno, so that number goes
  // straight to os_error_text.
  if (started != 0) {
    kalo::shell::fatal_error("unable to create thread with 8MiB stack: " + kalo::os_error_text(started));
  }
  ::pthread_join(thread, nullptr);
  // An empty context after the join means the build threw and the failure was already reported on
  // its thread.
  if (!job.context) {
    kalo::console_error_line(CONTEXT_FAILED_LINE);
    kalo::shell::exit_process(STARTUP_FAILURE_STATUS);
  }
  return std::move(*job.context);
}

kalo::Status setup_app(kalo::shell::App& app, std::shared_ptr<AppState> state) {
  // Detached: the server's end, failed bind included, is its own affair.
  app.runtime().spawn(server::init_server(state, app.runtime()));
  if (auto window = app.window(MAIN_WINDOW_LABEL)) (void)window->hide();
  open_browser(platform_browser_launch());
  // Only this hook's reference goes; the server task was handed its own copy of the state.
  state.reset();
  return kalo::success();
}

void run() {
  auto state = std::make_shared<AppState>();
  kalo::shell::Builder builder;
  builder.plugin(std::make_unique<kalo::shell::LoggingPlugin>());
  builder.plugin(std::make_unique<kalo::shell::OpenerPlugin>(kalo::shell::OpenerSettings{.intercept_links = true}));
  builder.manage<AppState>(state);
  builder.invoke_handler(dispatch_command);
  // The lambda is mutable so the captured state can be moved into setup_app, which takes it by
  // value.
  builder.setup([state = std::move(state)](kalo::shell::App& app) mutable { return setup_app(app, std::move(state)); });
  kalo::shell::ApplicationContext context = build_context(context::inner);
  const kalo::Status ran = builder.run(std::move(context));
  // run() comes back only when the shell could not run at all.
  kalo::shell::fatal_error(std::string(SHELL_RUN_FAILED) + ": " + (ran ? std::string("it ended early") : ran.error()));
}

}  // namespace kalo::updater
