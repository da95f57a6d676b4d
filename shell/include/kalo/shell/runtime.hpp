// The shell's multi-threaded asynchronous run time: tasks (C++20 coroutines on
// Boost.Asio) on a small set of worker threads, and a separate pool for work
// that blocks a thread (file and socket calls that must not starve the tasks).
// The blocking pool has no upper bound: a job that finds no idle thread gets a
// new one, so one stalled job never makes another wait.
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
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kalo::shell {

// Threads for blocking jobs: an idle one takes the next job, and when none is
// idle a new thread starts. Threads beyond `kept_idle` that stay idle for
// `idle_limit` end.
class BlockingPool {
 public:
  // A job that may own move-only things (a coroutine's completion handler).
  class Job {
   public:
    template <class F>
    explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F function) : f(std::move(function)) {}
      void run() override { f(); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  explicit BlockingPool(unsigned kept_idle, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(Job job);
  // Ends every thread once the jobs already posted have run; later posts are dropped.
  void stop();

  unsigned threads() const;

 private:
  void work();

  const unsigned kept_idle_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended and wait to be joined
  unsigned idle_ = 0;
  unsigned running_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // worker_threads 0 means one per processor (at least two). blocking_threads
  // is how many idle blocking threads are kept; more start when needed.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 4);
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
  void post_blocking(std::function<void()> f) { blocking_.post(BlockingPool::Job(std::move(f))); }

  // Threads of the blocking pool right now (busy and idle).
  unsigned blocking_threads() const { return blocking_.threads(); }

  // Contexts run by one thread each, as many as the worker threads, started
  // on the first call. What runs on one of them never runs on two threads at
  // once, so it needs no strand, and its scheduler and reactor are never
  // shared with another thread: for work that keeps to one thread, such as a
  // connection's reads, writes and time-outs. Their threads end with the others.
  const std::vector<boost::asio::io_context*>& single_thread_contexts();

  // Stops the workers and joins them; called by the destructor.
  void shutdown();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Declared first, so destroyed last: tasks of the shared context may own
  // objects of theirs (a server's timers), and jobs of the blocking pool may
  // end by handing a result to one of them.
  std::vector<std::unique_ptr<boost::asio::io_context>> single_contexts_;
  std::vector<boost::asio::io_context*> single_context_list_;
  std::vector<WorkGuard> single_work_;
  std::vector<std::thread> single_workers_;
  std::mutex single_mutex_;
  bool stopped_ = false;
  boost::asio::io_context io_;
  std::optional<WorkGuard> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
};

template <class F>
auto Runtime::run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto initiate = [this, f = std::move(f)](auto handler) mutable {
    blocking_.post(BlockingPool::Job([f = std::move(f), handler = std::move(handler)]() mutable {
      R result = f();
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace kalo::shell
