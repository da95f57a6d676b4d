// Calls handed to the main loop and waited for: answered by the loop, failed at
// once when no loop runs, and failed (not left waiting) when the loop ends first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../../src/gtk/main_loop.hpp"
#include "kalo/shell/dispatch.hpp"

namespace kalo::shell {
namespace {

using namespace std::chrono_literals;

// Runs the default main context's loop for the test's body (as the shell's loop
// does), on this thread, which is the process's first.
class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_main_thread());
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  void TearDown() override {
    gtk::loop_ended();
    g_main_loop_unref(loop_);
  }
  // Runs the loop until quit() or the limit.
  void run(std::chrono::milliseconds limit) {
    g_timeout_add(static_cast<guint>(limit.count()), [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    g_main_loop_run(loop_);
  }
  GMainLoop* loop_ = nullptr;
};

TEST_F(MainLoop, AnOtherThreadsCallRunsOnTheLoopAndGetsItsAnswer) {
  gtk::loop_started();
  std::atomic<bool> ran_on_main = false;
  auto worker = std::async(std::launch::async, [&] {
    return gtk::run_on_main([&] {
      ran_on_main = on_main_thread();
      return Status(fail("refused by the op"));
    });
  });
  auto ok = std::async(std::launch::async, [&] { return gtk::run_on_main([] { return success(); }); });
  dispatch([this, &worker, &ok] {
    // Quit once both answers are in.
    std::thread([this, &worker, &ok] {
      worker.wait();
      ok.wait();
      dispatch([this] { g_main_loop_quit(loop_); });
    }).detach();
  });
  run(5s);
  auto answer = worker.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "refused by the op");
  EXPECT_TRUE(ran_on_main);
  EXPECT_TRUE(ok.get().ok());
  // On the main thread it acts at once.
  bool direct = false;
  EXPECT_TRUE(gtk::run_on_main([&] {
    direct = true;
    return success();
  }).ok());
  EXPECT_TRUE(direct);
}

TEST_F(MainLoop, FailsAtOnceBeforeTheLoopStartsAndAfterItEnds) {
  for (const bool started_before : {false, true}) {
    if (started_before) {
      gtk::loop_started();
      gtk::loop_ended();
    }
    bool ran = false;
    const auto begin = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] {
                    return gtk::run_on_main([&] {
                      ran = true;
                      return success();
                    });
                  }).get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), gtk::kLoopNotRunningText);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // The main thread's own call fails the same way.
    EXPECT_FALSE(gtk::run_on_main([] { return success(); }).ok());
    EXPECT_FALSE(ran);
  }
}

TEST_F(MainLoop, ACallPendingWhenTheLoopEndsIsAnsweredWithAFailure) {
  gtk::loop_started();
  std::atomic<bool> ran = false;
  // The loop never turns while the call waits: only its end can answer it.
  auto waiting = std::async(std::launch::async, [&] {
    return gtk::run_on_main([&] {
      ran = true;
      return success();
    });
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  gtk::loop_ended();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), gtk::kLoopEndedText);
  // The queued change is dropped with the loop: turning the context now runs it
  // but nobody waits for it any more.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace kalo::shell
