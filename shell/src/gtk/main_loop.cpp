#include "main_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kalo/shell/dispatch.hpp"

namespace kalo::shell::gtk {
namespace {

struct Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Status> answer;
};

// Whether the loop runs, and the calls handed to it that wait for their answer.
std::mutex gate_mutex;
bool running = false;
std::set<std::shared_ptr<Pending>> waiting;

void answer(const std::shared_ptr<Pending>& pending, Status status) {
  {
    std::lock_guard lock(pending->mutex);
    if (pending->answer) return;
    pending->answer = std::move(status);
  }
  pending->answered.notify_all();
}

}  // namespace

void loop_started() {
  std::lock_guard lock(gate_mutex);
  running = true;
}

void loop_ended() {
  std::set<std::shared_ptr<Pending>> left;
  {
    std::lock_guard lock(gate_mutex);
    running = false;
    left.swap(waiting);
  }
  for (const auto& pending : left) answer(pending, fail(std::string(kLoopEndedText)));
}

bool loop_running() {
  std::lock_guard lock(gate_mutex);
  return running;
}

Status run_on_main(std::function<Status()> op) {
  if (on_main_thread()) {
    if (!loop_running()) return fail(std::string(kLoopNotRunningText));
    return op();
  }
  auto pending = std::make_shared<Pending>();
  {
    // Registered and queued under the lock, so loop_ended either sees it waiting
    // or this call sees the loop gone: no call is left without an answer.
    std::lock_guard lock(gate_mutex);
    if (!running) return fail(std::string(kLoopNotRunningText));
    waiting.insert(pending);
    dispatch([pending, op = std::move(op)] {
      Status status = op();
      {
        std::lock_guard gate(gate_mutex);
        waiting.erase(pending);
      }
      answer(pending, std::move(status));
    });
  }
  std::unique_lock lock(pending->mutex);
  pending->answered.wait(lock, [&] { return pending->answer.has_value(); });
  return *pending->answer;
}

}  // namespace kalo::shell::gtk
