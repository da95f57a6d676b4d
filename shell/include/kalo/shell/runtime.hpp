// The shell's multi-threaded asynchronous run time: tasks (C++20 coroutines on
// Boost.Asio) on a small set of worker threads, and a separate pool for work
// that blocks a thread (file and socket calls that must not starve the tasks).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kalo::shell {

class Runtime {
 public:
  // worker_threads 0 means one per processor (at least two).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task that runs detached: nobody waits for it. An exception that
  // escapes it ends only that task, with a report on standard error.
  void spawn(boost::asio::awaitable<void> task);

  // Runs f on the blocking pool and resumes the calling task with its result.
  // Pass a named lambda: g++ 12 frees the init-captures of a lambda written
  // inside the co_await expression twice (`auto job = [s = std::move(s)] {...};
  // co_await run_blocking(std::move(job));`).
  template <class F>
  auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>>;

  // Runs f on the blocking pool, detached.
  void post_blocking(std::function<void()> f) { boost::asio::post(blocking_, std::move(f)); }

  // Stops the workers and joins them; called by the destructor.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

template <class F>
auto Runtime::run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto initiate = [this, f = std::move(f)](auto handler) mutable {
    boost::asio::post(blocking_, [f = std::move(f), handler = std::move(handler)]() mutable {
      R result = f();
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace kalo::shell
