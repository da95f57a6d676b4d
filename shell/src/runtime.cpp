#include "kalo/shell/runtime.hpp"

#include <exception>
#include <string>

#include "kalo/support/console.hpp"

namespace kalo::shell {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (workers_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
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
