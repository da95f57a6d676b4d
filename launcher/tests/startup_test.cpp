/*
 * Tests two start-up helpers. run_guarded_update_step brackets a step with progress lines and
 * turns any exception into an error line, so start-up continues. build_context_on_thread runs a
 * context builder on a thread whose stack is CONTEXT_THREAD_STACK_BYTES, and ends the process with
 * status 101 if the builder throws.
 */
#include "startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace kalo::launcher {
namespace {

using ::testing::HasSubstr;

struct Lines {
  std::string out, err;
};

// Captures both streams around a single guarded step.
Lines guarded(const std::function<void()>& step) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run_guarded_update_step(step);
  return {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

TEST(GuardedUpdateStep, AFailureInsideIsReportedAndStartUpGoesOn) {
  const auto returned = guarded([] {});
  EXPECT_EQ(returned.out, "🎣 Initializing update framework hooks...\n✅ Update framework hooks completed.\n");
  EXPECT_EQ(returned.err, "");

  const auto thrown = guarded([] { throw std::runtime_error("feed unreadable"); });
  EXPECT_EQ(thrown.out, "🎣 Initializing update framework hooks...\n");
  EXPECT_THAT(thrown.err, HasSubstr("feed unreadable\n"));
  // Every thrown type ends with the same fixed line, and a std::exception's message is printed on
  // standard error before it.
  EXPECT_THAT(thrown.err, ::testing::EndsWith("\n❌ Update framework hook panicked: Any { .. }\n"));

  // A thrown value that is not an exception prints only the fixed line.
  const auto odd = guarded([] { throw 42; });
  EXPECT_EQ(odd.err, "❌ Update framework hook panicked: Any { .. }\n");
}

TEST(ContextThread, RunsTheBuilderWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  const auto context = build_context_on_thread([&stack] {
    // Reads the running thread's stack size from inside the builder; the upper bound allows
    // rounding up but rejects a doubled size.
    pthread_attr_t attributes;
    ::pthread_getattr_np(::pthread_self(), &attributes);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    return shell::ApplicationContext{};
  });
  EXPECT_GE(stack, CONTEXT_THREAD_STACK_BYTES);
  EXPECT_LT(stack, 2 * CONTEXT_THREAD_STACK_BYTES);
}

TEST(ContextThreadDeathTest, ABuilderThatThrowsEndsTheProcessWith101) {
  // EXPECT_EXIT runs the call in a child process, and the pattern requires the exception's text to
  // come before the panic line on standard error.
  EXPECT_EXIT(build_context_on_thread([]() -> shell::ApplicationContext { throw std::runtime_error("bad pattern"); }),
              ::testing::ExitedWithCode(101),
              "bad pattern(.|\n)*the generated application context panicked during its creation");
}

}  // namespace
}  // namespace kalo::launcher
