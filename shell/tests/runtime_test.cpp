#include "kalo/shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <vector>
#include <thread>

#include "kalo/test/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Jobs that all wait for each other can finish only if every one of them has
// a thread at the same time: no fixed bound may hold the last ones back.
TEST(BlockingPool, EveryJobGetsAThreadWhenAllAreBusy) {
  constexpr int kJobs = 200;
  kalo::shell::BlockingPool pool(2, 200ms);
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.post(kalo::shell::BlockingPool::Job([&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      if (all_started.wait_for(lock, kalo::test::patient(10s), [&] { return started == kJobs; })) ++finished;
    }));
  }
  kalo::test::wait_until([&] { return finished == kJobs; }, 15s, 5ms);
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_GE(pool.threads(), static_cast<unsigned>(kJobs));

  // Idle threads beyond the kept ones end; the pool still takes work after that.
  kalo::test::wait_until([&] { return pool.threads() <= 2; }, 10s, 20ms);
  EXPECT_LE(pool.threads(), 2u);
  std::promise<int> later;
  pool.post(kalo::shell::BlockingPool::Job([&] { later.set_value(7); }));
  EXPECT_EQ(later.get_future().get(), 7);
}

TEST(Runtime, RunBlockingResumesTheTaskWithTheResult) {
  kalo::shell::Runtime runtime(2, 1);
  std::promise<std::string> seen;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto job = [] { return std::string("from the pool"); };
    seen.set_value(co_await runtime.run_blocking(std::move(job)));
  };
  runtime.spawn(task());
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kalo::test::patient(10s)), std::future_status::ready);
  EXPECT_EQ(future.get(), "from the pool");
}

// Parameters, unlike a lambda's captures, live in the coroutine's frame.
boost::asio::awaitable<void> through_the_pool(kalo::shell::Runtime& runtime, std::function<void()> then) {
  auto job = [] { return 1; };
  co_await runtime.run_blocking(std::move(job));
  then();
}

// Each single-thread context runs on one thread of its own, also when work
// reaches it from other threads or comes back to it from the blocking pool.
TEST(Runtime, SingleThreadContextsEachKeepToOneThread) {
  kalo::shell::Runtime runtime(3, 1);
  const auto& contexts = runtime.single_thread_contexts();
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_EQ(&runtime.single_thread_contexts(), &contexts);
  std::vector<std::set<std::thread::id>> seen(contexts.size());
  std::mutex mutex;
  std::atomic<int> left{0};
  std::promise<void> done;
  auto note = [&](std::size_t index) {
    std::lock_guard lock(mutex);
    seen[index].insert(std::this_thread::get_id());
    if (--left == 0) done.set_value();
  };
  constexpr int kPosts = 50;
  left = static_cast<int>(contexts.size()) * (kPosts + 1);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    boost::asio::co_spawn(*contexts[i], through_the_pool(runtime, [&, i] { note(i); }), boost::asio::detached);
  }
  std::vector<std::thread> posters;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    posters.emplace_back([&, i] {
      for (int n = 0; n < kPosts; ++n) boost::asio::post(*contexts[i], [&, i] { note(i); });
    });
  }
  for (auto& poster : posters) poster.join();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kalo::test::patient(10s)), std::future_status::ready);
  std::set<std::thread::id> all;
  for (const auto& ids : seen) {
    EXPECT_EQ(ids.size(), 1u);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), contexts.size());
}

}  // namespace
