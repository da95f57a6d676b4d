/*
 * Provides the shell's thread pools. Runtime runs an asio io_context on a fixed set of worker
 * threads, creates single-threaded contexts on demand, and owns a BlockingPool for jobs that may
 * block. BlockingPool starts a thread whenever no idle one can take a new job, and lets a thread
 * over the kept_idle count end after idle_limit without work. A finished thread is joined by the
 * next post; stop joins the rest and drops any queued jobs. shutdown releases the work guards and
 * stops every context before joining, so run() returns on each thread.
 */
#include "kalo/shell/runtime.hpp"

#include <exception>
#include <string>

#include "kalo/support/console.hpp"

namespace kalo::shell {

BlockingPool::BlockingPool(unsigned kept_idle, std::chrono::milliseconds idle_limit)
    : kept_idle_(kept_idle), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(Job job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Threads that ended for idleness are joined here, where they are known to be gone.
  for (const std::thread::id id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
  jobs_.push_back(std::move(job));
  // A new thread is started only when the idle threads cannot cover the queue. With idle_ 1 and
  // one queued job, one waiter is woken; with idle_ 1 and two queued jobs, a thread is added.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  ++running_;
  threads_.emplace_back([this] { work(); });
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      // Only an idle-timeout exit may shrink the pool, and only while more than kept_idle_ threads
      // run. A spurious wake with no job simply goes back to waiting.
      if (!woken && running_ > kept_idle_) {
        --running_;
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (stopping_) {
      --running_;
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released for the job, so posts and other workers go on while it runs.
    lock.unlock();
    job();
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::list<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    // Queued jobs are moved out and destroyed without running; the thread list is swapped so the
    // joins happen outside the lock.
    dropped.swap(jobs_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_;
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
  // Zero means the hardware thread count, but never fewer than two.
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  {
    std::lock_guard lock(single_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Dropping the guard and stopping the context make each worker's run() return, so the joins
  // below can finish.
  work_.reset();
  io_.stop();
  single_work_.clear();
  for (auto& context : single_contexts_) context->stop();
  for (auto& worker : workers_) worker.join();
  for (auto& worker : single_workers_) worker.join();
  workers_.clear();
  single_workers_.clear();
  blocking_.stop();
}

const std::vector<boost::asio::io_context*>& Runtime::single_thread_contexts() {
  std::lock_guard lock(single_mutex_);
  // Built once, with as many contexts as there are worker threads. After shutdown the list is
  // returned as it stands, and no threads are started.
  if (!single_contexts_.empty() || stopped_) return single_context_list_;
  const std::size_t count = workers_.size();
  for (std::size_t i = 0; i < count; ++i) {
    // A hint of one: the context knows only one thread runs it.
    auto context = std::make_unique<boost::asio::io_context>(1);
    single_context_list_.push_back(context.get());
    single_work_.push_back(boost::asio::make_work_guard(*context));
    single_contexts_.push_back(std::move(context));
  }
  for (auto* context : single_context_list_) single_workers_.emplace_back([context] { context->run(); });
  return single_context_list_;
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  // Failures of a task are logged, not rethrown, so one failing task cannot end the worker thread.
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      kalo::console_error_line(std::string("task panicked: ") + e.what());
    } catch (...) {
      kalo::console_error_line("task panicked");
    }
  });
}

}  // namespace kalo::shell
