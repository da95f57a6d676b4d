// Runs a task on a run time of its own and waits for its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <future>
#include <utility>

#include "kalo/shell/runtime.hpp"

namespace kalo::tailscale::test {

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::promise<T>* result) {
  result->set_value(co_await std::move(task));
}

inline boost::asio::awaitable<void> deliver_void(boost::asio::awaitable<void> task, std::promise<void>* done) {
  co_await std::move(task);
  done->set_value();
}

template <class T>
T run_task(shell::Runtime& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> result;
  auto future = result.get_future();
  runtime.spawn(deliver(std::move(task), &result));
  return future.get();
}

}  // namespace kalo::tailscale::test
