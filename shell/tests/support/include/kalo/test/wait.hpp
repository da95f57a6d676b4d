// Waiting in tests for something expected to happen. The limit is written for a
// quiet machine and stretched by the test-wide patience (patience.hpp), so a
// busy runner does not turn a slow step into a failure.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "../../../../../../support/tests/patience.hpp"

namespace kalo::test {

// Checks `done` every `every` until it holds or the stretched `limit` has
// passed; gives its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + patient(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace kalo::test
