#include "lifecycle_call.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kalo::updates::detail {

namespace {

constexpr std::chrono::milliseconds kCallPollInterval{20};
constexpr std::size_t kOutputLimit = 1 << 20;

using Clock = std::chrono::steady_clock;

// Reads what the pipe holds, waiting until `until` at most for the first
// bytes and reading no longer than that after them; false once it is closed
// or fails.
bool read_available(int fd, std::string& output, Clock::time_point until) {
  for (bool first = true;; first = false) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (!first && left.count() <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, first ? static_cast<int>(std::max<long long>(left.count(), 0)) : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    char buffer[8192];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    output.append(buffer, std::min(static_cast<std::size_t>(got), kOutputLimit - std::min(kOutputLimit, output.size())));
  }
}

}  // namespace

Result<CallOutcome> call_within(const Command& command, std::chrono::milliseconds limit) {
  auto spawned = Child::spawn(command);
  if (!spawned) return fail(spawned.error());
  Child child = std::move(spawned).value();
  CallOutcome outcome;
  bool reading = child.stdout_fd() >= 0;
  const auto until = Clock::now() + limit;
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return fail(ended.error());
    if (*ended) {
      outcome.status = **ended;
      // What it wrote before it ended; a process it started may keep the
      // pipe open, so that is not waited for.
      if (reading) read_available(child.stdout_fd(), outcome.output, Clock::now() + kCallPollInterval);
      return outcome;
    }
    const auto now = Clock::now();
    if (now >= until) break;
    const auto next = std::min(until, now + kCallPollInterval);
    if (reading) reading = read_available(child.stdout_fd(), outcome.output, next);
    if (!reading) std::this_thread::sleep_until(next);
  }
  // Collected here: the helper may replace itself with a program next, which
  // would inherit a child nobody reaps.
  (void)child.kill();
  (void)child.wait();
  return outcome;
}

std::string limit_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
}

}  // namespace kalo::updates::detail
