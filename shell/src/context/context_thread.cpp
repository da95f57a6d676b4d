/*
 * Runs a context builder on its own thread with a chosen stack size and blocks until the builder
 * finishes. The thread leaves its result in a job on the caller's stack, which stays valid because
 * the caller joins before it returns.
 */
#include "kalo/shell/context_thread.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/os_error.hpp"

namespace kalo::shell {
namespace {

struct ContextJob {
  const ContextBuilder* build = nullptr;
  std::string name;
  std::optional<ApplicationContext> context;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  ::pthread_setname_np(::pthread_self(), job->name.c_str());
  // Nothing may unwind out of a thread's start routine: whatever the builder
  // throws ends here as a fatal start-up failure, like a failed result.
  try {
    auto built = (*job->build)();
    if (built) job->context = std::move(*built);
    else report_fatal_error(built.error());
  } catch (const std::exception& error) {
    report_fatal_error(error.what());
  } catch (...) {
    report_fatal_error("the context builder failed");
  }
  return nullptr;
}

}  // namespace

ApplicationContext build_context_on_thread(const ContextBuilder& build, std::string_view thread_name,
                                           std::string_view failure_line) {
  ContextJob job;
  job.build = &build;
  job.name = std::string(thread_name);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread{};
  const int started = ::pthread_create(&thread, &attributes, context_thread, &job);
  ::pthread_attr_destroy(&attributes);
  // Without a thread there is nothing to join, so this failure is fatal at once.
  if (started != 0) fatal_error("unable to create thread with 8MiB stack: " + os_error_text(started));
  ::pthread_join(thread, nullptr);
  // The join orders this read after the thread's write. An empty context means the builder failed
  // or threw, and the process prints failure_line and exits with the fatal status.
  if (!job.context) {
    console_error_line(failure_line);
    exit_process(kFatalExitStatus);
  }
  return std::move(*job.context);
}

}  // namespace kalo::shell
