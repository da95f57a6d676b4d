// Runs a blocking step on a thread of its own while the calling task is
// suspended, then resumes the task on its executor with the step's result.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <type_traits>
#include <utility>

namespace kalo::tailscale {

// Pass a named callable (see Runtime::run_blocking on g++ 12 and init-captures).
template <class F>
auto run_off_task(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto initiate = [f = std::move(f)](auto handler) mutable {
    auto executor = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(executor);
    std::thread([f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
      R result = f();
      auto target = work.get_executor();
      boost::asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    }).detach();
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace kalo::tailscale
